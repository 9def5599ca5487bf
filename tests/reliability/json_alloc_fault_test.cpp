// Documents and the ncdu-format export when memory runs out: every allocation
// fails in turn, alone and from then on. A document is then either whole
// (the same bytes as without failures) or not handed out at all, and a
// builder that failed once stays failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "alloc_hook.hpp"
#include "engine/documents.hpp"
#include "engine/json.hpp"
#include "engine/scanner.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "formats/ncdu_export.hpp"
#include "quindaro_disk.h"

namespace {

std::string take(char* text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

qd_entry* add(qd_scan_result* r, qd_entry* parent, const std::string& name, bool dir, uint64_t size) {
    qd_entry* e = qd_tree_new_entry(r->entry_arena);
    e->is_dir = dir ? 1 : 0;
    e->size = e->disk_usage = size;
    e->file_count = dir ? 0 : 1;
    qd_tree_set_name(e, r->name_arena, name.data(), static_cast<int32_t>(name.size()));
    if (parent) qd_tree_add_child(parent, e);
    return e;
}

// Documents well past a builder's first buffer, with names to escape.
qd_scan_result* make_tree() {
    qd_scan_result* r = qd_scan_result_create();
    r->root = add(r, nullptr, "/root", true, 0);
    for (int d = 0; d < 40; d++) {
        qd_entry* dir = add(r, r->root, "dir\"" + std::to_string(d), true, 0);
        for (int f = 0; f < 12; f++)
            add(r, dir, "f\x7f" + std::to_string(f) + (f % 3 ? ".log" : ".d\x01"), false, 1000 + d * 13 + f);
    }
    EXPECT_TRUE(qd_usage_finish(r));
    return r;
}

std::string export_text(const qd_scan_result* r, bool* ok) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    *ok = ncdu_write_export(out, r, "1.0", 7);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
}

// Runs `make` with call k failing (and, when persistent, every later one),
// for every k until a run makes fewer than k calls; each outcome must be
// the whole text or `fallback`.
void fail_each_call(const std::function<std::string()>& make, const std::set<std::string>& fallbacks, bool persistent) {
    std::string whole = make();
    ASSERT_EQ(fallbacks.count(whole), 0u);
    for (uint64_t k = 1;; k++) {
        qdt::alloc::arm(k, persistent);
        std::string got = make();
        uint64_t failures = qdt::alloc::failures();
        qdt::alloc::disarm();
        if (failures == 0) {
            EXPECT_EQ(got, whole) << "call " << k;
            break;
        }
        ASSERT_TRUE(got == whole || fallbacks.count(got)) << "call " << k << ": " << got.substr(0, 200);
    }
}

}  // namespace

TEST(DocumentAllocationFailure, WholeOrNone) {
    qd_scan_result* r = make_tree();
    for (bool persistent : {false, true}) {
        fail_each_call([r] { return take(qd_document_tree(r)); }, {"<null>"}, persistent);
        fail_each_call([r] { return take(qd_document_extensions(r)); }, {"<null>", "[]"}, persistent);
        fail_each_call([r] { return take(qd_document_top_files(r, 300)); }, {"<null>", "[]"}, persistent);
        fail_each_call(
            [r] {
                bool ok = false;
                std::string text = export_text(r, &ok);
                return ok ? text : std::string("<failed>");
            },
            {"<failed>"}, persistent);
    }
    qd_scan_result_free(r);
}

TEST(JsonBuilderAllocationFailure, AFailureStaysFailedAndNothingIsHandedOut) {
    json_builder jb;
    ASSERT_TRUE(qd_json_start(&jb));
    jb_append(&jb, "[1");
    qdt::alloc::arm(1, true);
    std::string big(5000, 'x');
    jb_append(&jb, big.c_str());
    qdt::alloc::disarm();
    jb_append(&jb, "2]");  // would fit, but the text is known to be incomplete
    EXPECT_TRUE(jb.failed);
    EXPECT_STREQ(jb.buf, "[1");
    qd_json_clear(&jb);
    jb_append(&jb, "x");
    EXPECT_STREQ(jb.buf, "");
    EXPECT_EQ(qd_json_finish(&jb), nullptr);
}

namespace {

// A finished scan of a directory whose documents all outgrow 4096 bytes, for
// the reports' fallback documents.
class FinishedScan : public ::testing::Test {
   protected:
    void SetUp() override {
        for (int i = 0; i < 200; i++) {
            char name[64];
            snprintf(name, sizeof name, "file-with-a-long-name-%03d.e%03d", i, i);
            dir_.file(name, static_cast<uint64_t>(i));
        }
        id_ = disk_scan(dir_.path().c_str(), 0, 0);
        ASSERT_GE(id_, 0);
        ASSERT_EQ(qdt::wait_for_scan(id_), QD_SCAN_DONE);
    }
    void TearDown() override { disk_free(id_); }
    qdt::TempDir dir_;
    int id_ = -1;
};

// The report call with allocation `k` failing alone, on a fresh scan of the
// fixture's directory; the text (or "<null>"), its text on the next call
// without failures, and whether anything failed.
struct armed_report {
    std::string first, again;
    bool failed;
};

armed_report report_with_failure(const std::string& dir, uint64_t k, const char* (*call)(int)) {
    int id = disk_scan(dir.c_str(), 0, 0);
    EXPECT_GE(id, 0);
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    qdt::alloc::arm(k, false);
    const char* first = call(id);
    armed_report out{first ? first : "<null>", "", qdt::alloc::failures() > 0};
    qdt::alloc::disarm();
    const char* again = call(id);
    out.again = again ? again : "<null>";
    disk_free(id);
    return out;
}

// The tree document without its scan time, which differs from run to run.
std::string children_of(const std::string& tree) {
    size_t at = tree.find(",\"children\":");
    return at == std::string::npos ? tree : tree.substr(at);
}

TEST_F(FinishedScan, TreeReportIsWholeOrTheOutOfMemoryObjectForGood) {
    const char* oom = "{\"error\":\"out of memory\"}";
    for (uint64_t k = 1;; k++) {
        armed_report r = report_with_failure(dir_.path(), k, disk_scan_result);
        if (!r.failed) {
            EXPECT_EQ(children_of(r.first), children_of(r.again));
            break;
        }
        if (r.first == oom) {
            EXPECT_EQ(r.again, oom) << "call " << k;
        } else {
            EXPECT_EQ(children_of(r.first), children_of(r.again)) << "call " << k;
        }
    }
}

TEST_F(FinishedScan, ExtensionReportIsWholeOrAnEmptyArrayForGood) {
    for (uint64_t k = 1;; k++) {
        armed_report r = report_with_failure(dir_.path(), k, disk_get_extensions);
        EXPECT_NE(r.first, "<null>") << "call " << k;
        EXPECT_EQ(r.first, r.again) << "call " << k;
        if (!r.failed) break;
    }
}

TEST_F(FinishedScan, LargestFilesReportIsWholeOrEmptyThenBuiltAgain) {
    auto top = [](int id) { return disk_get_top(id, 200); };
    for (uint64_t k = 1;; k++) {
        armed_report r = report_with_failure(dir_.path(), k, top);
        EXPECT_TRUE(r.first == "[]" || r.first == r.again) << "call " << k;
        EXPECT_GT(r.again.size(), 4096u);
        if (!r.failed) break;
    }
}

// A done slot whose record has lost its root: the reports' fallback documents.
TEST_F(FinishedScan, DoneSlotWithoutARootGivesTheFallbackDocuments) {
    qd_scan_result* result = g_scans[id_].result;
    ASSERT_NE(result, nullptr);
    qd_entry* root = result->root;
    result->root = nullptr;
    const char* tree = disk_scan_result(id_);
    EXPECT_STREQ(tree, "{\"error\":\"no result\"}");
    EXPECT_STREQ(disk_get_top(id_, 5), "[]");
    const char* ext = disk_get_extensions(id_);
    EXPECT_STREQ(ext, "[]");
    result->root = root;
    // Both documents are kept for the slot; the largest files are looked up afresh.
    EXPECT_EQ(disk_scan_result(id_), tree);
    EXPECT_EQ(disk_get_extensions(id_), ext);
    EXPECT_NE(std::string(disk_get_top(id_, 5)), "[]");
}

}  // namespace
