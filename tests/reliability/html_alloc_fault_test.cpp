// The treemap report when memory runs out: every allocation it makes fails
// in turn, alone and from then on; the data is then either whole (the same
// as without failures) or not handed out at all, and the page is not written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alloc_hook.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"
#include "formats/html_report.hpp"

namespace {

qd_entry* add(qd_scan_result* r, qd_entry* parent, const std::string& name, bool dir, uint64_t size) {
    qd_entry* e = qd_tree_new_entry(r->entry_arena);
    e->is_dir = dir ? 1 : 0;
    e->size = e->disk_usage = size;
    qd_tree_set_name(e, r->name_arena, name.data(), static_cast<int32_t>(name.size()));
    if (parent) qd_tree_add_child(parent, e);
    return e;
}

// Enough directories to grow every array the report keeps more than once,
// and more children in one directory than it may embed.
qd_scan_result* make_tree() {
    qd_scan_result* r = qd_scan_result_create();
    r->root = add(r, nullptr, "root", true, 0);
    for (int d = 0; d < 150; d++) {
        std::string dname = "dir";
        dname += std::to_string(d);
        qd_entry* dir = add(r, r->root, dname, true, 0);
        for (int f = 0; f < (d == 0 ? 400 : 3); f++) {
            std::string fname = "f";
            fname += std::to_string(f);
            fname += f % 2 ? ".log" : ".d\xff";
            add(r, dir, fname, false, 1000 + static_cast<uint64_t>(d * 7 + f));
        }
    }
    EXPECT_TRUE(qd_usage_finish(r));
    return r;
}

std::string take(char* text) {
    std::string s = text ? text : "";
    free(text);
    return s;
}

void fail_each_call_in_turn(bool persistent) {
    qd_scan_result* r = make_tree();
    std::string whole = take(qd_html_report_data(r, QD_MEASURE_DISK, false, &QD_HTML_DEFAULT_LIMITS));
    ASSERT_FALSE(whole.empty());
    uint64_t k = 1;
    for (;; k++) {
        qdt::alloc::arm(k, persistent);
        char* text = qd_html_report_data(r, QD_MEASURE_DISK, false, &QD_HTML_DEFAULT_LIMITS);
        qdt::alloc::disarm();
        bool failed = qdt::alloc::failures() > 0;
        std::string got = take(text);
        if (!failed) {
            EXPECT_EQ(got, whole);
            break;
        }
        // Whole or nothing: a text that survives a failure (a shrinking that
        // could not be had) must be the same text.
        if (text) {
            EXPECT_EQ(got, whole) << "call " << k << " failing";
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(k, 8u) << "the report's allocations do not reach the hook";
    printf("%s: %lu allocation calls failed in turn\n", persistent ? "lasting shortage" : "single failure", k - 1);

    // The page: nothing written, and the reason in errno.
    qdt::alloc::arm(1, true);
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    errno = 0;
    bool written = qd_html_report_write(mem, r, QD_MEASURE_DISK, false);
    int err = errno;
    qdt::alloc::disarm();
    fclose(mem);
    EXPECT_FALSE(written);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_EQ(len, 0u);
    free(buf);
    qd_scan_result_free(r);
}

}  // namespace

TEST(HtmlReportAllocationFailure, EachCallFailingAlone) { fail_each_call_in_turn(false); }

TEST(HtmlReportAllocationFailure, LastingShortageFromEachCall) { fail_each_call_in_turn(true); }
