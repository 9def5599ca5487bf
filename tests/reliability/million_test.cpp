// One flat directory holding 1,000,000 empty files: the scan must list every
// one exactly once, and every report must come out complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fixture.hpp"
#include "json_check.hpp"
#include "quindaro_disk.h"

namespace {

constexpr int ENTRIES = 1000000;

TEST(MillionEntries, FlatDirectoryIsListedWhole) {
    qdt::TempDir dir;
    dir.mkdir("flat");
    // Opened once, so each of the million mknodat calls resolves just a name inside this directory
    // instead of the whole path.
    int fd = open((dir / "flat").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char name[32];
    for (int i = 0; i < ENTRIES; i++) {
        // The extension repeats the last digit of the index: 42 becomes f0000042.e2. That spreads
        // the files evenly over ten extensions, 100,000 in each, which the extension check at the
        // end relies on.
        snprintf(name, sizeof name, "f%07d.e%d", i, i % 10);
        ASSERT_EQ(mknodat(fd, name, S_IFREG | 0644, 0), 0) << name;
    }
    close(fd);

    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    const char* tree = disk_scan_result(id);
    ASSERT_NE(tree, nullptr);
    qdt::JsonValue doc;
    std::string error;
    ASSERT_TRUE(qdt::parse_json(tree, &doc, &error)) << error;
    EXPECT_EQ(doc.get("total_files")->u64(), static_cast<uint64_t>(ENTRIES));
    // The one directory counted is flat; the scanned root is left out.
    EXPECT_EQ(doc.get("total_dirs")->u64(), 1u);
    ASSERT_EQ(doc.get("children")->items.size(), 1u);
    const qdt::JsonValue& flat = doc.get("children")->items[0];
    ASSERT_EQ(flat.get("children")->items.size(), static_cast<size_t>(ENTRIES));
    std::vector<bool> seen(ENTRIES);
    for (const qdt::JsonValue& e : flat.get("children")->items) {
        int i = -1;
        // %d reads decimal despite the leading zeros and stops at the dot, so f0000042.e2 gives
        // 42.
        ASSERT_EQ(sscanf(e.get("name")->text.c_str(), "f%d", &i), 1);
        // The range test has to come before the lookup in seen. With exactly ENTRIES children,
        // none out of range and none repeated, no file can be missing.
        ASSERT_TRUE(i >= 0 && i < ENTRIES && !seen[static_cast<size_t>(i)]) << e.get("name")->text;
        seen[static_cast<size_t>(i)] = true;
    }
    qdt::JsonValue top;
    ASSERT_TRUE(qdt::parse_json(disk_get_top(id, 1000), &top));
    EXPECT_EQ(top.items.size(), 1000u);
    qdt::JsonValue exts;
    ASSERT_TRUE(qdt::parse_json(disk_get_extensions(id), &exts));
    ASSERT_EQ(exts.items.size(), 10u);
    for (const qdt::JsonValue& row : exts.items)
        EXPECT_EQ(row.get("count")->u64(), static_cast<uint64_t>(ENTRIES / 10));
    disk_free(id);
}

}  // namespace
