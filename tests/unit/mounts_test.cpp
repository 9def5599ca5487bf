// Mount boundaries by mount id, and the scan's marks for them: a bind mount
// of the same file system is a boundary like another file system.
#include "engine/mounts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "engine/scanner.hpp"
#include "engine/tree.hpp"
#include "fixture.hpp"

namespace {

int open_dir(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(Mounts, RootsAndPlainDirectories) {
    qdt::TempDir dir;
    dir.mkdir("a/b");
    int root = open_dir("/");
    int a = open_dir(dir / "a");
    int b = open_dir(dir / "a/b");
    ASSERT_TRUE(root >= 0 && a >= 0 && b >= 0);
    EXPECT_EQ(qd_mounts_is_mount_root(root), 1);
    EXPECT_EQ(qd_mounts_is_mount_root(b), 0);
    EXPECT_NE(qd_mounts_id(a), 0u);
    EXPECT_EQ(qd_mounts_id(a), qd_mounts_id(b));
    close(root);
    close(a);
    close(b);
}

// The walk's one statx per directory gives what fstat and the mount test
// give separately.
TEST(Mounts, OneStatOfADirectoryTellsWhatFstatAndTheMountTestTell) {
    qdt::TempDir dir;
    dir.file("a/f", 100);
    for (const std::string& path : {std::string("/"), dir / "a", std::string("/proc")}) {
        int fd = open_dir(path);
        ASSERT_GE(fd, 0) << path;
        struct stat want, got;
        ASSERT_EQ(fstat(fd, &want), 0);
        int mount_root = -2;
        ASSERT_EQ(qd_mounts_stat_dir(fd, &got, &mount_root), 0) << path;
        EXPECT_EQ(got.st_dev, want.st_dev) << path;
        EXPECT_EQ(got.st_ino, want.st_ino) << path;
        EXPECT_EQ(got.st_mode, want.st_mode) << path;
        EXPECT_EQ(got.st_nlink, want.st_nlink) << path;
        EXPECT_EQ(got.st_size, want.st_size) << path;
        EXPECT_EQ(got.st_blocks, want.st_blocks) << path;
        EXPECT_EQ(got.st_mtime, want.st_mtime) << path;
        EXPECT_EQ(mount_root, qd_mounts_is_mount_root(fd)) << path;
        close(fd);
    }
}

// A bind mount shows the device of the directory above it, yet it is a mount
// of its own; -x does not enter it, and without -x it is walked and marked.
TEST(Mounts, BindMountIsABoundary) {
    qdt::TempDir dir;
    dir.file("elsewhere/inside.bin", 4000);
    dir.file("tree/plain.bin", 10);
    dir.mkdir("tree/bm");
    qdt::Mount m(dir / "elsewhere", dir / "tree/bm", nullptr, MS_BIND);
    if (!m.ok()) GTEST_SKIP() << "cannot bind-mount here";
    int tree = open_dir(dir / "tree");
    int bm = open_dir(dir / "tree/bm");
    ASSERT_TRUE(tree >= 0 && bm >= 0);
    struct stat st_tree, st_bm;
    ASSERT_EQ(fstat(tree, &st_tree), 0);
    ASSERT_EQ(fstat(bm, &st_bm), 0);
    EXPECT_EQ(st_tree.st_dev, st_bm.st_dev);  // the device cannot tell
    EXPECT_EQ(qd_mounts_is_mount_root(bm), 1);
    struct stat st_one;
    int mount_root = -2;
    EXPECT_EQ(qd_mounts_stat_dir(bm, &st_one, &mount_root), 0);
    EXPECT_EQ(mount_root, 1);
    EXPECT_NE(qd_mounts_id(tree), qd_mounts_id(bm));
    close(tree);
    close(bm);
    std::string root = dir / "tree";
    for (bool one_fs : {false, true}) {
        qd_scan_options options{root.c_str(), 0, false, true};
        options.one_file_system = one_fs;
        qd_scan_result* r = qd_scanner_scan(&options);
        ASSERT_NE(r, nullptr);
        const qd_entry* e = qdt::find_entry(r, "bm");
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->marks & QD_MARK_MOUNT) << one_fs;
        EXPECT_EQ((e->marks & QD_MARK_OTHER_FS) != 0, one_fs);
        EXPECT_EQ(qdt::find_entry(r, "bm/inside.bin") != nullptr, !one_fs);
        EXPECT_FALSE(r->root->marks & QD_MARK_MOUNT);
        EXPECT_FALSE(qdt::find_entry(r, "plain.bin")->marks & QD_MARK_MOUNT);
        qd_scan_result_free(r);
    }
}

}  // namespace
