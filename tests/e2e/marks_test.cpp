// Marks in the browser, in a real terminal (tmux): Space marks and moves
// down, the footer counts the marks and their size, marks survive sorting
// and views, `d` asks once for all of them and deletes them, `t` moves them
// to the trash instead, `u` clears them, and quitting with marks asks first.
// GCC 12 reports std::regex's state (in the tmux helper) as maybe
// uninitialised under the sanitizers: a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void start(qdt::Tmux& t, const std::string& dir, const std::string& env = "") {
    t.run("clear; " + env + qdt::Tmux::quote(PROGRAM) + " --apparent-size " + qdt::Tmux::quote(dir) +
          "; echo \"rc=$?\"");
}

#define NEED_TMUX() \
    if (!qdt::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed"

TEST(BrowserMarks, MarkSortAndDeleteAtOnce) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("big.bin", 30000);
    dir.file("mid.bin", 20000);
    dir.file("small.bin", 10000);
    qdt::Tmux t(110, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path());
    t.wait_for("q:quit");
    EXPECT_EQ(t.wait_highlight("big.bin"), 1);
    t.keys("Space");
    EXPECT_EQ(t.wait_highlight("mid.bin"), 2);  // marked, and one down
    t.keys("j Space");
    std::string s = t.wait_for(" 2 marked, ");
    EXPECT_NE(s.find("*"), std::string::npos) << s;
    // Marks survive another order and another view.
    t.keys("n t r");
    t.wait_for(" 2 marked, ");
    t.keys("d");
    s = t.wait_for("Delete 2 marked entries: ");
    EXPECT_NE(s.find("2 items? y: delete, t: trash, any other key: keep"), std::string::npos) << s;
    t.keys("y");
    t.wait_for("Deleted 2 entries: ");
    EXPECT_FALSE(exists(dir / "big.bin"));
    EXPECT_FALSE(exists(dir / "small.bin"));
    EXPECT_TRUE(exists(dir / "mid.bin"));
    t.keys("q");
    t.wait_for("rc=0");
}

TEST(BrowserMarks, TrashClearAndQuitQuestion) {
    NEED_TMUX();
    qdt::TempDir dir, data;
    dir.file("old.log", 5000);
    dir.file("keep.txt", 100);
    qdt::Tmux t(120, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "XDG_DATA_HOME=" + qdt::Tmux::quote(data.path()) + " ");
    t.wait_for("q:quit");
    EXPECT_EQ(t.wait_highlight("old.log"), 1);
    t.keys("d");
    t.wait_for("Delete old.log: ");
    t.keys("t");
    std::string s = t.wait_for("to the trash");
    EXPECT_NE(s.find("Moved old.log to the trash"), std::string::npos) << s;
    EXPECT_NE(s.find("nothing freed until it is emptied"), std::string::npos) << s;
    EXPECT_FALSE(exists(dir / "old.log"));
    EXPECT_EQ(qdt::read_file(data / "Trash/files/old.log").size(), 5000u);
    EXPECT_NE(qdt::read_file(data / "Trash/info/old.log.trashinfo").find("Path=" + dir.path() + "/old.log\n"),
              std::string::npos);
    // u clears; q with marks asks first, and any key but y stays.
    t.keys("Space");
    t.wait_for(" 1 marked, ");
    t.keys("u");
    t.wait_for("Marks cleared");
    t.keys("Space q");
    t.wait_for("Quit with 1 marked? y: quit, any other key: stay");
    t.keys("n");
    t.wait_for(" 1 marked, ");
    t.keys("q y");
    t.wait_for("rc=0");
    EXPECT_TRUE(exists(dir / "keep.txt"));
}

}  // namespace
