/*
 * Runs one scan end to end over a small temporary tree, waits until it is done, prints its three
 * reports and then frees it.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quindaro_disk.h"

TEST(Smoke, ScansAndReports) {
    qdt::TempDir dir;
    dir.file("a.txt", 1200);
    dir.file("sub/b.log", 300);
    dir.mkdir("empty");
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    const char* json = disk_scan_result(id);
    ASSERT_NE(json, nullptr);
    printf("%s\n%s\n%s\n", json, disk_get_top(id, 5), disk_get_extensions(id));
    disk_free(id);
}
