// Putting a fresh scan of one folder in place of its subtree, with hard
// links inside the folder and outside it: after every refresh each directory
// shows what a fresh scan of everything shows, in both measures. And the
// rescan reads only the directory that was scanned.
#include "disk/refresh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/remove.hpp"
#include "engine/scanner.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "like_fresh_scan.hpp"

namespace {

void hard_link(const qdt::TempDir& dir, const std::string& from, const std::string& to) {
    if (to.find('/') != std::string::npos) dir.mkdir(to.substr(0, to.rfind('/')));
    ASSERT_EQ(link((dir / from).c_str(), (dir / to).c_str()), 0) << from << " -> " << to;
}

void remove_file(const qdt::TempDir& dir, const std::string& rel) { ASSERT_EQ(unlink((dir / rel).c_str()), 0) << rel; }

// Refreshes `folder` of `r` from a scan of it alone.
void refresh(qd_scan_result* r, const qdt::TempDir& dir, const std::string& folder) {
    qd_entry* at = const_cast<qd_entry*>(qdt::find_entry(r, folder));
    ASSERT_NE(at, nullptr) << folder;
    qd_scan_result* part = qdt::scan(dir / folder);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(qd_graft_subtree(r, at, part));
    qd_scan_result_free(part);
}

struct Step {
    const char* what;
    std::function<void(const qdt::TempDir&)> change;
    const char* folder;  // refreshed after the change
};

struct Case {
    const char* name;
    std::function<void(const qdt::TempDir&)> build;
    std::vector<Step> steps;
};

// Every case has the folders top/a (refreshed), top/b and c beside it, and a
// plain file in each so that no sum is zero.
void plain_files(const qdt::TempDir& dir) {
    dir.file("top/a/plain", 300);
    dir.file("top/b/plain", 500);
    dir.file("c/plain", 700);
    dir.file("root.txt", 100);
}

const std::vector<Case>& cases() {
    static const std::vector<Case> k = {
        {"a link appears beside its file, then the file grows",
         [](const qdt::TempDir& d) {
             plain_files(d);
             d.file("top/a/x", 10000);
         },
         {{"ln x y", [](const qdt::TempDir& d) { hard_link(d, "top/a/x", "top/a/y"); }, "top/a"},
          {"x grows", [](const qdt::TempDir& d) { d.file("top/a/x", 50000); }, "top/a"},
          {"nothing changes", [](const qdt::TempDir&) {}, "top/a"}}},
        {"a link appears deeper in the folder, and to an inode outside it",
         [](const qdt::TempDir& d) {
             plain_files(d);
             d.file("top/a/x", 8000);
             d.file("top/b/z", 6000);
             hard_link(d, "top/b/z", "c/w");
         },
         {{"ln x sub/y", [](const qdt::TempDir& d) { hard_link(d, "top/a/x", "top/a/sub/y"); }, "top/a"},
          {"ln b/z a/v", [](const qdt::TempDir& d) { hard_link(d, "top/b/z", "top/a/v"); }, "top/a"}}},
        {"links go one by one",
         [](const qdt::TempDir& d) {
             plain_files(d);
             d.file("top/a/x", 12000);
             hard_link(d, "top/a/x", "top/a/y");
             hard_link(d, "top/a/x", "top/b/z");
             hard_link(d, "top/a/x", "c/w");
         },
         {{"rm y", [](const qdt::TempDir& d) { remove_file(d, "top/a/y"); }, "top/a"},
          {"rm x", [](const qdt::TempDir& d) { remove_file(d, "top/a/x"); }, "top/a"}}},
        {"a file linked from outside grows",
         [](const qdt::TempDir& d) {
             plain_files(d);
             d.file("top/a/x", 10000);
             hard_link(d, "top/a/x", "top/b/z");
             hard_link(d, "top/a/x", "top/a/deep/y");
         },
         {{"x grows", [](const qdt::TempDir& d) { d.file("top/a/x", 50000); }, "top/a"},
          {"x shrinks", [](const qdt::TempDir& d) { d.file("top/a/x", 2000); }, "top/a/deep"}}},
        {"a folder with linked files is deleted, and the refresh is of its parent",
         [](const qdt::TempDir& d) {
             plain_files(d);
             d.file("top/a/sub/x", 9000);
             hard_link(d, "top/a/sub/x", "top/a/sub/y");
             hard_link(d, "top/a/sub/x", "top/a/keep");
             d.file("top/a/sub/q", 4000);
             hard_link(d, "top/a/sub/q", "c/q");
         },
         {{"rm -r sub",
           [](const qdt::TempDir& d) {
               remove_file(d, "top/a/sub/x");
               remove_file(d, "top/a/sub/y");
               remove_file(d, "top/a/sub/q");
               ASSERT_EQ(rmdir((d / "top/a/sub").c_str()), 0);
           },
           "top/a"},
          {"the root itself, unchanged", [](const qdt::TempDir&) {}, ""}}},
    };
    return k;
}

TEST(Refresh, HardLinksMatchAFreshScanInBothMeasures) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        qdt::TempDir dir;
        c.build(dir);
        qd_scan_result* r = qdt::scan(dir.path());
        ASSERT_NE(r, nullptr);
        qdt::expect_like_fresh_scan(r, dir.path(), "as scanned");
        for (const Step& s : c.steps) {
            s.change(dir);
            refresh(r, dir, s.folder);
            qdt::expect_like_fresh_scan(r, dir.path(), s.what);
        }
        qd_scan_result_free(r);
    }
}

// The figures the browser once got wrong: a link made beside a file scanned
// alone, then the file growing.
TEST(Refresh, LinkMadeAfterTheScanCountsOnce) {
    qdt::TempDir dir;
    dir.file("a/x", 10000);
    dir.file("b.txt", 100);
    qd_scan_result* r = qdt::scan(dir.path());
    ASSERT_NE(r, nullptr);
    hard_link(dir, "a/x", "a/y");
    refresh(r, dir, "a");
    EXPECT_EQ(qd_usage_size(r, r->root, QD_MEASURE_APPARENT), 10100u);
    EXPECT_EQ(r->total_size, 20100u);  // the documents count every name
    dir.file("a/x", 50000);
    refresh(r, dir, "a");
    EXPECT_EQ(qd_usage_size(r, qdt::find_entry(r, "a"), QD_MEASURE_APPARENT), 50000u);
    EXPECT_EQ(qd_usage_size(r, r->root, QD_MEASURE_APPARENT), 50100u);
    qd_scan_result_free(r);
}

}  // namespace

namespace {

// The folder shown is swapped for a link to a secret before R: the rescan
// refuses, naming the folder, and the tree never lists the secret's names.
TEST(RefreshRace, FolderSwappedForALinkIsRefused) {
    qdt::TempDir base;
    base.file("tree/sub/f.bin", 100);
    base.file("secret/hidden.key", 10);
    qd_scan_result* r = qdt::scan(base / "tree");
    ASSERT_NE(r, nullptr);
    const qd_entry* sub = qdt::find_entry(r, "sub");
    ASSERT_EQ(rename((base / "tree/sub").c_str(), (base / "sub.moved").c_str()), 0);
    ASSERT_EQ(symlink((base / "secret").c_str(), (base / "tree/sub").c_str()), 0);
    char path[64];
    qd_beneath_failure why{};
    EXPECT_EQ(qd_refresh_open(r, sub, path, sizeof path, &why), -1);
    EXPECT_TRUE(why.changed);
    EXPECT_EQ(why.at, sub);
    char text[256];
    EXPECT_STREQ(qd_beneath_describe(r, &why, text, sizeof text), "sub changed since the scan; press R");
    // A scan of another directory is never put in its place either.
    qd_scan_result* secret = qdt::scan(base / "secret");
    EXPECT_FALSE(qd_graft_subtree(r, const_cast<qd_entry*>(sub), secret));
    EXPECT_EQ(qdt::find_entry(r, "sub/hidden.key"), nullptr);
    EXPECT_NE(qdt::find_entry(r, "sub/f.bin"), nullptr);
    qd_scan_result_free(secret);
    qd_scan_result_free(r);
}

// The rescan reads the directory reached beneath the root, by a name that
// cannot lead elsewhere: the root's path swapped for a link changes nothing.
TEST(RefreshRace, RescanByTheHeldDirectory) {
    qdt::TempDir base;
    base.file("tree/sub/f.bin", 100);
    base.file("victim/sub/other.bin", 10);
    qd_scan_result* r = qdt::scan(base / "tree");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(rename((base / "tree").c_str(), (base / "tree.moved").c_str()), 0);
    ASSERT_EQ(symlink((base / "victim").c_str(), (base / "tree").c_str()), 0);
    base.file("tree.moved/sub/new.bin", 50);
    qd_entry* sub = const_cast<qd_entry*>(qdt::find_entry(r, "sub"));
    char path[64];
    qd_beneath_failure why{};
    int fd = qd_refresh_open(r, sub, path, sizeof path, &why);
    ASSERT_GE(fd, 0);
    qd_scan_result* part = qdt::scan(path);
    close(fd);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(qd_graft_subtree(r, sub, part));
    qd_scan_result_free(part);
    EXPECT_NE(qdt::find_entry(r, "sub/new.bin"), nullptr);
    EXPECT_EQ(qdt::find_entry(r, "sub/other.bin"), nullptr);
    // And the refreshed folder is known again: a delete inside it works.
    qd_remove_report report;
    EXPECT_TRUE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "sub/new.bin")), &report));
    EXPECT_TRUE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "sub")), &report));
    EXPECT_TRUE(qdt::find_entry(r, "sub") == nullptr);
    struct stat st;
    EXPECT_EQ(lstat((base / "victim/sub/other.bin").c_str(), &st), 0);
    qd_scan_result_free(r);
}

}  // namespace
