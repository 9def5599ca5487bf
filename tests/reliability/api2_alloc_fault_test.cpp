// The second family of exported calls when memory runs out: every
// allocation of a whole host session (options, a scan with exclusions, every
// report, the entry view, export, import, comparison) fails in turn, alone
// and as the first of a lasting shortage (the calls of version 3 too). Each call then gives what it gives
// without failures, or its error (a negative code, null, a failed state),
// never a crash and never a partial result reported as complete.
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3 (a false positive).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

const std::string FAILED = "<failed>";

// A report with its scan time taken out, which differs from run to run.
std::string text_of(char* text) {
    if (!text) return FAILED;
    std::string s = text;
    qdisk_text_free(text);
    size_t at = s.find("\"scan_time_ms\":");
    if (at != std::string::npos) s.erase(at, s.find(',', at) - at);
    return s;
}

std::string code_of(int rc) { return rc < 0 ? FAILED : "ok"; }

// Names below the root in entry order, with both sizes: the entry view's
// account of the tree, or FAILED.
std::string walk(int id) {
    std::string out;
    qdisk_entry root = qdisk_entry_root(id);
    if (!root) return FAILED;
    for (qdisk_entry d = qdisk_entry_first_child(id, root, QDISK_ORDER_NAME); d; d = qdisk_entry_next(id, d)) {
        for (qdisk_entry e = qdisk_entry_first_child(id, d, QDISK_ORDER_DISK); e; e = qdisk_entry_next(id, e)) {
            qdisk_entry_info info = {};
            info.struct_size = sizeof info;
            if (qdisk_entry_get(id, e, &info) != QDISK_OK) return FAILED;
            out += std::string(info.name, info.name_len) + ":" + std::to_string(info.size) + "/" +
                   std::to_string(info.disk_usage) + " ";
        }
    }
    return out;
}

struct Session {
    std::string dir, export_file;
};

// One host session; its outcomes in order. A failed step makes the steps
// that need it fail too.
std::vector<std::string> run(const Session& s) {
    std::vector<std::string> out;
    qdisk_options* o = qdisk_options_new();
    out.push_back(o ? "ok" : FAILED);
    int rc = o ? qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "skip*") : QDISK_E_NO_MEMORY;
    out.push_back(code_of(rc));
    // A pattern outside the root, told and then let be.
    if (rc == QDISK_OK) rc = qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "/elsewhere/x");
    if (rc == QDISK_OK) rc = qdisk_options_set_int(o, QDISK_OPT_KEEP_OUTSIDE, 1);
    out.push_back(code_of(rc));
    char* outside = nullptr;
    int outside_count = rc == QDISK_OK ? qdisk_options_outside(o, s.dir.c_str(), &outside) : QDISK_E_NO_MEMORY;
    out.push_back(outside_count >= 0 && outside ? std::to_string(outside_count) + ":" + outside : FAILED);
    qdisk_text_free(outside);
    int id = rc == QDISK_OK ? qdisk_scan(s.dir.c_str(), o) : QDISK_E_NO_MEMORY;
    qdisk_options_free(o);
    int state = id >= 0 ? qdt::wait_for_scan(id) : QD_SCAN_FAILED;
    out.push_back(state == QD_SCAN_DONE ? "done" : FAILED);
    bool done = state == QD_SCAN_DONE;
    out.push_back(done ? text_of(qdisk_report_tree(id, QDISK_MEASURE_DISK, 0)) : FAILED);
    out.push_back(done ? text_of(qdisk_report_top(id, QDISK_MEASURE_APPARENT, 50)) : FAILED);
    out.push_back(done ? text_of(qdisk_report_extensions(id, QDISK_MEASURE_DISK, 0)) : FAILED);
    out.push_back(done ? text_of(qdisk_report_summary(id)) : FAILED);
    out.push_back(done ? text_of(qdisk_report_tree_to_depth(id, QDISK_MEASURE_APPARENT, 0)) : FAILED);
    out.push_back(done ? text_of(qdisk_report_summary_by_name(id)) : FAILED);
    out.push_back(done ? walk(id) : FAILED);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    out.push_back(done ? code_of(qdisk_export(id, fd)) : FAILED);
    close(fd);
    int imported = qdisk_import(s.export_file.c_str());
    out.push_back(imported >= 0 ? text_of(qdisk_report_summary(imported)) : FAILED);
    out.push_back(done && imported >= 0 ? text_of(qdisk_compare(imported, id, QDISK_MEASURE_APPARENT, 0)) : FAILED);
    out.push_back(done && imported >= 0
                      ? text_of(qdisk_compare_named(imported, id, QDISK_MEASURE_DISK, -1, "old.json", "new"))
                      : FAILED);
    // A comparison, done or failed, leaves the new tree as it was.
    out.push_back(done ? walk(id) : FAILED);
    const char* files[] = {s.export_file.c_str(), s.export_file.c_str()};
    int merged = qdisk_import_files(files, 2, nullptr);
    out.push_back(merged >= 0 ? text_of(qdisk_report_tree(merged, QDISK_MEASURE_DISK, 0)) : FAILED);
    qdisk_source source = {};
    source.struct_size = sizeof source;
    out.push_back(merged >= 0 && qdisk_import_source(merged, &source) == QDISK_OK
                      ? std::string(source.progname) + " " + std::to_string(source.timestamp)
                      : FAILED);
    if (merged >= 0) disk_free(merged);
    if (imported >= 0) disk_free(imported);
    if (id >= 0) disk_free(id);
    return out;
}

// Names are formatted rather than concatenated: GCC 12 warns falsely on
// inlined string additions at -O3.
void fail_each_call(bool persistent) {
    qdt::TempDir dir;
    for (int d = 0; d < 4; d++)
        for (int f = 0; f < 6; f++) {
            char name[32];
            snprintf(name, sizeof name, "d%d/f%d%s", d, f, f % 2 ? ".log" : ".bin");
            dir.file(name, static_cast<uint64_t>(100 * d + f));
        }
    dir.file("skipped/big", 5000);
    ASSERT_EQ(link((dir / "d0/f0.bin").c_str(), (dir / "d1/linked.bin").c_str()), 0);
    qdt::TempDir out;
    Session s{dir.path(), out / "export.json"};
    {
        // The export the session imports, written once beforehand.
        int id = qdisk_scan(s.dir.c_str(), nullptr);
        ASSERT_GE(id, 0);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        int fd = open(s.export_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(qdisk_export(id, fd), QDISK_OK);
        close(fd);
        disk_free(id);
    }
    std::vector<std::string> whole = run(s);
    for (const std::string& o : whole) ASSERT_NE(o, FAILED);
    for (uint64_t k = 1;; k++) {
        qdt::alloc::arm(k, persistent);
        std::vector<std::string> got = run(s);
        uint64_t failures = qdt::alloc::failures();
        qdt::alloc::disarm();
        ASSERT_EQ(got.size(), whole.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_TRUE(got[i] == whole[i] || got[i] == FAILED)
                << "allocation " << k << ", step " << i << ": " << got[i].substr(0, 300)
                << "\nwhole: " << whole[i].substr(0, 300);
        if (failures == 0) break;
    }
}

}  // namespace

TEST(SecondFamilyAllocationFailure, EachCallFailingAlone) { fail_each_call(false); }

TEST(SecondFamilyAllocationFailure, LastingShortageFromEachCall) { fail_each_call(true); }

// Walking a finished tree entry by entry allocates nothing, whatever its
// size, so a host holds millions of entries in the memory of the tree alone.
TEST(SecondFamilyEntryView, WalksWithoutAllocating) {
    qdt::TempDir dir;
    for (int d = 0; d < 20; d++)
        for (int f = 0; f < 100; f++) {
            char name[32];
            snprintf(name, sizeof name, "d%d/f%d", d, f);
            dir.file(name, 10);
        }
    int id = qdisk_scan(dir.path().c_str(), nullptr);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    qdt::alloc::arm(0, false);  // counts only
    uint64_t entries = 0, bytes = 0;
    qdisk_entry root = qdisk_entry_root(id);
    for (qdisk_entry d = qdisk_entry_first_child(id, root, QDISK_ORDER_DISK); d; d = qdisk_entry_next(id, d)) {
        for (qdisk_entry e = qdisk_entry_first_child(id, d, QDISK_ORDER_NAME); e; e = qdisk_entry_next(id, e)) {
            qdisk_entry_info info = {};
            info.struct_size = sizeof info;
            if (qdisk_entry_get(id, e, &info) == QDISK_OK) bytes += info.size;
            entries++;
        }
    }
    uint64_t calls = qdt::alloc::calls();
    qdt::alloc::disarm();
    EXPECT_EQ(entries, 2000u);
    EXPECT_EQ(bytes, 20000u);
    EXPECT_EQ(calls, 0u);
    disk_free(id);
}
