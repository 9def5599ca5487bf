// The browser's delete and refresh when the disk changes under them, in a
// real terminal (tmux): a path swapped for a link between the question and
// the answer, a folder swapped before R, a bind mount inside the tree. The
// victim outside stays whole, and the browser says why.
// GCC 12 reports std::regex's state (in the tmux helper) as maybe
// uninitialised under the sanitizers: a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixture.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

void start(qdt::Tmux& t, const std::string& dir) {
    t.run("clear; " + qdt::Tmux::quote(PROGRAM) + " " + qdt::Tmux::quote(dir) + "; echo \"rc=$?\"");
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

#define NEED_TMUX() \
    if (!qdt::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed"

// `mv tree tree.moved; ln -s victim tree` while the question is up.
TEST(CleanupRace, RootSwappedWhileTheQuestionIsUp) {
    NEED_TMUX();
    qdt::TempDir base;
    base.file("tree/other/f.bin", 12000);
    base.file("tree/small.txt", 10);
    base.file("victim/other/f.bin", 12000);
    qdt::Tmux t(110, 24);
    ASSERT_TRUE(t.ok());
    start(t, base / "tree");
    t.wait_for("q:quit");
    EXPECT_EQ(t.wait_highlight("other"), 1);
    t.keys("d");
    t.wait_for("Delete other: ");
    ASSERT_EQ(rename((base / "tree").c_str(), (base / "tree.moved").c_str()), 0);
    ASSERT_EQ(symlink((base / "victim").c_str(), (base / "tree").c_str()), 0);
    t.keys("y");
    t.wait_for("Deleted other: ");
    EXPECT_TRUE(exists(base / "victim/other/f.bin"));
    EXPECT_FALSE(exists(base / "tree.moved/other"));
    t.keys("q");
    t.wait_for("rc=0");
}

// `mv tree/sub sub.moved; ln -s secret tree/sub`, then R inside sub.
TEST(CleanupRace, FolderSwappedBeforeRefresh) {
    NEED_TMUX();
    qdt::TempDir base;
    base.file("tree/sub/f.bin", 100);
    base.file("secret/hidden.key", 10);
    qdt::Tmux t(110, 24);
    ASSERT_TRUE(t.ok());
    start(t, base / "tree");
    t.wait_for("q:quit");
    t.keys("Enter");
    t.wait_for("f.bin");
    ASSERT_EQ(rename((base / "tree/sub").c_str(), (base / "sub.moved").c_str()), 0);
    ASSERT_EQ(symlink((base / "secret").c_str(), (base / "tree/sub").c_str()), 0);
    t.keys("R");
    std::string s = t.wait_for("Cannot rescan: ");
    EXPECT_NE(s.find("Cannot rescan: sub changed since the scan; press R"), std::string::npos) << s;
    EXPECT_EQ(s.find("hidden.key"), std::string::npos) << s;
    t.keys("q");
    t.wait_for("rc=0");
}

// `mount --bind victim tree/top/bm`: deleting top keeps the mount point
// and everything in it, and says so.
TEST(CleanupRace, BindMountInsideIsKept) {
    NEED_TMUX();
    qdt::TempDir base;
    base.file("victim/precious.bin", 5000);
    base.file("tree/top/plain.bin", 100);
    base.mkdir("tree/top/bm");
    qdt::Mount m(base / "victim", base / "tree/top/bm", nullptr, MS_BIND);
    if (!m.ok()) GTEST_SKIP() << "cannot bind-mount here";
    qdt::Tmux t(120, 24);
    ASSERT_TRUE(t.ok());
    start(t, base / "tree");
    t.wait_for("q:quit");
    EXPECT_EQ(t.wait_highlight("top"), 1);
    t.keys("d");
    std::string s = t.wait_for("Delete top: ");
    EXPECT_NE(s.find("1 mount point kept"), std::string::npos) << s;
    t.keys("y");
    s = t.wait_for("Deleted top: ");
    EXPECT_NE(s.find("kept 1 mount point (bm)"), std::string::npos) << s;
    EXPECT_TRUE(exists(base / "victim/precious.bin"));
    EXPECT_FALSE(exists(base / "tree/top/plain.bin"));
    t.keys("q");
    t.wait_for("rc=0");
}

}  // namespace
