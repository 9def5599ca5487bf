// The browser in a real terminal (tmux), on directories made by the test:
// rows that fit by display width, keys that do not lose the scan, suspend
// and resize, the alternate screen, and the clean-up loop (look, delete,
// refresh).
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3, and std::regex's state as maybe uninitialised under the
// sanitizers (false positives).
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "browser/tui.hpp"
#include "fixture.hpp"
#include "text/text_width.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";
const std::string FOOTER = " j/k:move  enter:open  h:back  t:top  e:types  d:delete  ?:help  q:quit";
const std::string FULL = "\xE2\x96\x88";
const std::string EMPTY = "\xE2\x96\x91";

int64_t cols_of(const std::string& text) { return qd_text_width(text.data(), text.size()); }

int64_t column_of(const std::string& line, const std::string& needle) {
    size_t at = line.find(needle);
    return at == std::string::npos ? -1 : cols_of(line.substr(0, at));
}

// The first bar cell of a row, full or empty.
int64_t bar_column(const std::string& line) {
    int64_t full = column_of(line, FULL), empty = column_of(line, EMPTY);
    if (full < 0) return empty;
    if (empty < 0) return full;
    return std::min(full, empty);
}

// Starts the program on `dir` in the pane, its exit status echoed after it.
void start(qdt::Tmux& t, const std::string& dir, const std::string& flags = "") {
    t.run("clear; " + qdt::Tmux::quote(PROGRAM) + " " + flags + " " + qdt::Tmux::quote(dir) + "; echo \"rc=$?\"");
}

#define NEED_TMUX() \
    if (!qdt::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed"

const std::vector<std::string> KINDS_OF_NAMES = {
    "plain-ascii.txt",
    "Bj\xC3\xB6rk J\xC3\xB3ga.flac",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D.txt",
    "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 emoji",
    "e\xCC\x81"
    "e\xCC\x81 combining",
};

// Every bar starts in the same column, whatever the name holds.
TEST(BrowserTerminal, RowsAlignWithEveryKindOfName) {
    NEED_TMUX();
    qdt::TempDir dir;
    uint64_t size = 1000;
    for (const std::string& n : KINDS_OF_NAMES) dir.file(n, size += 1000);
    qdt::Tmux t(100, 20);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "--apparent-size");
    t.wait_for("q:quit");
    std::vector<std::string> s = t.lines(20);
    int64_t bar = bar_column(s[1]);
    EXPECT_GT(bar, 20);
    for (size_t i = 1; i <= KINDS_OF_NAMES.size(); i++) {
        EXPECT_EQ(bar_column(s[i]), bar) << s[i];
        EXPECT_EQ(column_of(s[i], "%"), column_of(s[1], "%")) << s[i];
    }
    t.keys("q");
    t.wait_for("rc=0");
}

// A 255-byte name at 80 and at 40 columns: every frame line is one screen
// line, so the header stays on the first line and the footer on the last but one.
TEST(BrowserTerminal, LongNameKeepsEveryLineOnOneLine) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file(std::string(255, 'n'), 10);
    dir.file(std::string(249, 'm') + "\xE6\x97\xA5\xE6\x97\xA5", 20);
    dir.file("short", 5);
    for (int cols : {80, 40}) {
        qdt::Tmux t(cols, 12);
        ASSERT_TRUE(t.ok());
        start(t, dir.path(), "--apparent-size");
        t.wait_for("h:back");
        std::vector<std::string> s = t.lines(12);
        EXPECT_EQ(s[0].find(dir.path().substr(dir.path().size() - 6)) != std::string::npos, true) << s[0];
        EXPECT_LE(cols_of(s[0]), cols) << s[0];
        EXPECT_NE(s[1].find("\xE2\x80\xA6"), std::string::npos) << s[1];
        EXPECT_NE(s[3].find("short"), std::string::npos) << s[3];
        EXPECT_EQ(s[10].rfind(FOOTER.substr(0, 20), 0), 0u) << s[10];
        EXPECT_EQ(s[11], "");
        for (const std::string& line : s) EXPECT_LT(cols_of(line), cols + 1) << line;
        t.keys("q");
        t.wait_for("rc=0");
    }
}

// Page keys move a page, Home and End go to the ends, F5 is ignored, and
// quitting by a lone Escape leaves the next key to the shell; Ctrl-C quits too.
TEST(BrowserTerminal, SpecialKeysKeepTheScan) {
    NEED_TMUX();
    qdt::TempDir dir;
    for (int i = 0; i < 60; i++) dir.file("f" + std::to_string(100 + i), 1000 + i);  // f159 is the largest
    qdt::Tmux t(80, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "--apparent-size");
    t.wait_for("q:quit");
    EXPECT_EQ(t.wait_highlight("f159"), 1);
    t.keys("NPage");
    EXPECT_EQ(t.wait_highlight("f138"), 1);  // 21 rows down, and the page with it
    t.keys("End");
    EXPECT_EQ(t.wait_highlight("f100"), 21);
    t.keys("PPage");
    EXPECT_EQ(t.wait_highlight("f121"), 21);  // a page up, the highlight on the same line
    t.keys("Home");
    EXPECT_EQ(t.wait_highlight("f159"), 1);
    t.keys("F5 F1 Delete Insert j");
    EXPECT_EQ(t.wait_highlight("f158"), 2);
    t.keys("Escape");
    t.wait_for("rc=0");
    t.run("echo after-escape");
    t.wait_for("\nafter-escape");
    start(t, dir.path());
    t.wait_for("q:quit");
    t.keys("C-c");
    std::string s = t.wait_for("rc=0");
    EXPECT_EQ(s.find("QUINDARO-DISK"), std::string::npos);
}

// Ctrl-Z gives the shell its terminal back; fg brings the browser back in raw
// mode, redrawn, with its keys working.
TEST(BrowserTerminal, SuspendAndResume) {
    NEED_TMUX();
    qdt::TempDir dir, io;
    dir.file("one.bin", 2000);
    dir.file("two.bin", 1000);
    qdt::Tmux t(80, 24);
    ASSERT_TRUE(t.ok());
    t.run("stty -g > " + qdt::Tmux::quote(io / "before"));
    // On its own, not in a list: a stopped job ends the list it is part of.
    t.run("clear; " + qdt::Tmux::quote(PROGRAM) + " --apparent-size " + qdt::Tmux::quote(dir.path()));
    t.wait_for("q:quit");
    t.keys("C-z");
    t.wait_for("Stopped");
    t.run("stty -g > " + qdt::Tmux::quote(io / "stopped"));
    for (int i = 0; i < 200 && qdt::read_file(io / "stopped").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(qdt::read_file(io / "stopped"), qdt::read_file(io / "before"));
    t.run("fg");
    t.wait_for("q:quit");
    EXPECT_EQ(t.wait_highlight("one.bin"), 1);
    t.keys("j");
    EXPECT_EQ(t.wait_highlight("two.bin"), 2);
    // A stop signal from outside does the same as Ctrl-Z.
    pid_t pid = t.shell_child();
    ASSERT_GT(pid, 0);
    kill(pid, SIGTSTP);
    auto stops = [&] {
        std::string screen = t.screen();
        size_t n = 0;
        for (size_t at = screen.find("Stopped"); at != std::string::npos; at = screen.find("Stopped", at + 1)) n++;
        return n;
    };
    for (int i = 0; i < 400 && stops() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(stops(), 2u) << t.screen();
    unlink((io / "stopped").c_str());
    t.run("stty -g > " + qdt::Tmux::quote(io / "stopped"));
    for (int i = 0; i < 200 && qdt::read_file(io / "stopped").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(qdt::read_file(io / "stopped"), qdt::read_file(io / "before"));
    t.run("fg");
    EXPECT_EQ(t.wait_highlight("two.bin"), 2);
    t.keys("q");
    t.wait_gone("q:quit");
    t.run("echo \"rc=$?\"");
    t.wait_for("rc=0");
}

// A smaller window is redrawn at once, before any key, with no stale footer.
TEST(BrowserTerminal, ResizeRedrawsAtOnce) {
    NEED_TMUX();
    qdt::TempDir dir;
    for (int i = 0; i < 50; i++) dir.file("file" + std::to_string(i), 100 + i);
    qdt::Tmux t(120, 40);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "--apparent-size");
    t.wait_for("q:quit");
    EXPECT_EQ(t.lines(40)[38].rfind(FOOTER, 0), 0u);
    t.resize(60, 15);
    std::vector<std::string> s;
    for (int i = 0; i < 400; i++) {
        s = t.lines(15);
        if (s[13].rfind(FOOTER.substr(0, 30), 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(s[13].rfind(FOOTER.substr(0, 30), 0), 0u) << s[13];
    EXPECT_LE(cols_of(s[0]), 60) << s[0];
    EXPECT_NE(s[0].find("  50 files  "), std::string::npos) << s[0];
    for (int i = 1; i < 13; i++) EXPECT_NE(s[i].find("file"), std::string::npos) << i << ": " << s[i];
    EXPECT_EQ(s[14], "");
    t.resize(20, 15);
    t.wait_for("Terminal too");
    t.resize(80, 24);
    t.wait_for("q:quit");
    t.keys("q");
    t.wait_for("rc=0");
}

// The alternate screen: what the shell showed is back after quitting.
TEST(BrowserTerminal, ScreenComesBack) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("a", 1);
    qdt::Tmux t(80, 24);
    ASSERT_TRUE(t.ok());
    t.run("clear; echo MARKER-BEFORE");
    t.wait_for("MARKER-BEFORE\n$");
    t.run(qdt::Tmux::quote(PROGRAM) + " " + qdt::Tmux::quote(dir.path()) + "; echo \"rc=$?\"");
    t.wait_for("q:quit");
    EXPECT_EQ(t.screen().find("MARKER-BEFORE"), std::string::npos);
    t.keys("q");
    std::string s = t.wait_for("rc=0");
    EXPECT_EQ(s.rfind("MARKER-BEFORE\n$ ", 0), 0u) << s;
}

// Measures, orders, information and help.
TEST(BrowserTerminal, MeasureSortInfoHelpKeys) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("b-sparse.img", 50000000, true);  // 50 MB apparent, nearly no disk usage
    dir.file("a-dense.bin", 300000);
    dir.file("c-small.txt", 10);
    dir.file("d-dir/x", 1);
    dir.file("d-dir/y", 1);
    dir.file("d-dir/z", 1);
    qdt::Tmux t(100, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path());
    t.wait_for("disk usage");
    EXPECT_EQ(t.wait_highlight("a-dense.bin"), 1);
    t.keys("a");
    t.wait_for("apparent size");
    EXPECT_EQ(t.wait_highlight("a-dense.bin"), 2);  // the highlight follows its entry
    std::vector<std::string> s = t.lines(24);
    EXPECT_NE(s[1].find("47.7 MB"), std::string::npos) << s[1];
    t.keys("n");
    t.wait_for(" a-dense.bin");
    for (int i = 0; i < 200 && t.lines(24)[1].find("a-dense.bin") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    s = t.lines(24);
    EXPECT_NE(s[1].find("a-dense.bin"), std::string::npos) << s[1];
    EXPECT_NE(s[4].find("d-dir"), std::string::npos) << s[4];
    t.keys("n");
    for (int i = 0; i < 200 && t.lines(24)[1].find("d-dir") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(t.lines(24)[1].find("d-dir"), std::string::npos);
    t.keys("C");
    for (int i = 0; i < 200 && t.lines(24)[4].find("d-dir") != std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(t.lines(24)[1].find("d-dir"), std::string::npos);  // 3 items first
    t.keys("s");
    for (int i = 0; i < 200 && t.lines(24)[1].find("b-sparse.img") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(t.lines(24)[1].find("b-sparse.img"), std::string::npos);
    t.keys("g i");
    std::string info = t.wait_for("Apparent size");
    EXPECT_NE(info.find("Path                " + dir.path() + "/b-sparse.img"), std::string::npos) << info;
    EXPECT_NE(info.find("Kind                regular file"), std::string::npos);
    EXPECT_NE(info.find("Apparent size       47.7 MB (50000000 bytes)"), std::string::npos);
    EXPECT_NE(info.find("Disk usage"), std::string::npos);
    t.keys("Space");
    t.wait_for("q:quit");
    t.keys("?");
    std::string help = t.wait_for("rescan");
    for (const char* key : {"PgDn", "Home", "Enter", "mark or unmark", "delete the highlighted", "rescan"})
        EXPECT_NE(help.find(key), std::string::npos) << key;
    // The rest of the keys a page down.
    t.keys("PgDn");
    help = t.wait_for("this help");
    EXPECT_NE(help.find("Ctrl-Z"), std::string::npos) << help;
    t.keys("q");
    t.wait_for("q:quit");
    t.keys("q");
    t.wait_for("rc=0");
}

// Disk usage of a tree as du counts it.
uint64_t du_bytes(const std::string& path) {
    FILE* p = popen(("du -s -B1 " + qdt::Tmux::quote(path) + " 2>/dev/null").c_str(), "r");
    if (!p) return 0;
    unsigned long long n = 0;
    if (fscanf(p, "%llu", &n) != 1) n = 0;
    pclose(p);
    return n;
}

std::string size_text(uint64_t bytes) {
    char text[QD_TUI_SIZE_TEXT];
    format_size(bytes, text);
    return text;
}

// d asks first: n keeps, y deletes. A link inside to a directory outside is
// A delete moves the sizes of every folder above it: their lists are ordered
// again, so a folder that shrank below its sibling is listed after it.
TEST(BrowserTerminal, DeleteOrdersTheListsAboveAgain) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("big/x.bin", 700000);
    dir.file("big/y.bin", 100000);
    dir.file("mid/z.bin", 600000);
    qdt::Tmux t(100, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path());
    EXPECT_EQ(t.wait_highlight("big"), 1);
    t.keys("Enter");
    EXPECT_EQ(t.wait_highlight("x.bin"), 1);
    t.keys("d");
    t.wait_for("Delete x.bin: ");
    t.keys("y");
    t.wait_for("Deleted x.bin: ");
    EXPECT_EQ(t.wait_highlight("y.bin"), 1);  // its neighbour, now first
    t.keys("h");
    EXPECT_EQ(t.wait_highlight("big"), 2) << t.screen();  // below mid now, and still highlighted
}

// removed as a link; the directory it points to is untouched.
TEST(BrowserTerminal, DeleteWithConfirmation) {
    NEED_TMUX();
    qdt::TempDir dir, outside;
    outside.file("precious/keep.bin", 5000);
    dir.file("junk/a.bin", 3000);
    dir.file("junk/deeper/b.bin", 4000);
    dir.symlink(outside / "precious", "junk/link");
    dir.file("keep.txt", 100);
    uint64_t junk = du_bytes(dir / "junk"), whole = du_bytes(dir.path());
    ASSERT_GT(junk, 0u);
    qdt::Tmux t(100, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path());
    t.wait_for("  " + size_text(whole) + "  3 files  disk usage");
    EXPECT_EQ(t.wait_highlight("junk"), 1);
    t.keys("d");
    std::string s = t.wait_for("Delete junk: ");
    EXPECT_NE(s.find("Delete junk: " + size_text(junk) + " of disk usage, 5 items? y: delete, t: trash"),
              std::string::npos)
        << s;
    t.keys("n");
    t.wait_for("Nothing deleted");
    EXPECT_TRUE(qdt::read_file(dir / "junk/a.bin").size() == 3000);
    t.keys("d");
    t.wait_for("Delete junk: ");
    t.keys("y");
    s = t.wait_for("Deleted junk: ");
    // The totals drop by the entry's disk usage, to what du now finds.
    EXPECT_NE(s.find("Deleted junk: " + size_text(junk) + " freed"), std::string::npos) << s;
    EXPECT_NE(s.find("  " + size_text(whole - junk) + "  1 files  disk usage"), std::string::npos) << s;
    EXPECT_EQ(du_bytes(dir.path()), whole - junk);
    struct stat st;
    EXPECT_NE(lstat((dir / "junk").c_str(), &st), 0);
    EXPECT_EQ(qdt::read_file(outside / "precious/keep.bin").size(), 5000u);
    EXPECT_EQ(t.wait_highlight("keep.txt"), 1);
    t.keys("q");
    t.wait_for("rc=0");
}

// As a user who may not write into one subdirectory: the delete goes as far
// as it can, names the first failure, and the tree keeps what is left.
TEST(BrowserTerminal, PartialDeleteIsReported) {
    NEED_TMUX();
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    qdt::TempDir dir;
    dir.file("top/free.bin", 1000);
    dir.file("top/locked/held.bin", 2000);
    for (const char* p : {"", "top", "top/free.bin", "top/locked", "top/locked/held.bin"})
        ASSERT_EQ(chown((dir / p).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "top/locked").c_str(), 0555), 0);
    qdt::Tmux t(120, 24);
    ASSERT_TRUE(t.ok());
    t.run("clear; setpriv --reuid=65534 --regid=65534 --clear-groups " + qdt::Tmux::quote(PROGRAM) +
          " --apparent-size " + qdt::Tmux::quote(dir.path()) + "; echo \"rc=$?\"");
    t.wait_for("2.9 KB  2 files");
    t.keys("d");
    t.wait_for("Delete top: ");
    t.keys("y");
    std::string s = t.wait_for("could not be");
    EXPECT_NE(s.find("Deleted 1, 1 could not be: "), std::string::npos) << s;
    EXPECT_NE(s.find("held.bin: Permission denied"), std::string::npos) << s;
    EXPECT_NE(s.find("2.0 KB  1 files"), std::string::npos) << s;
    t.keys("Enter");
    s = t.wait_for("locked");
    EXPECT_EQ(s.find("free.bin"), std::string::npos);
    EXPECT_EQ(qdt::read_file(dir / "top/locked/held.bin").size(), 2000u);
    t.keys("q");
    t.wait_for("rc=0");
    chmod((dir / "top/locked").c_str(), 0755);
}

TEST(BrowserTerminal, ReadOnlyTurnsDeleteAndRefreshOff) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("a.bin", 10);
    qdt::Tmux t(100, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "--read-only");
    t.wait_for("q:quit");
    t.keys("d");
    t.wait_for("Deleting and refreshing are off (--read-only)");
    t.keys("y");
    t.wait_for("q:quit");
    t.keys("R");
    t.wait_for("Deleting and refreshing are off (--read-only)");
    t.keys("q");
    t.wait_for("rc=0");
    EXPECT_EQ(qdt::read_file(dir / "a.bin").size(), 10u);
}

// R rescans the folder shown: files added outside appear, the totals above
// it grow, and the browser stays where it was.
TEST(BrowserTerminal, RefreshShowsFilesAddedOutside) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("sub/old.bin", 1000);
    dir.file("other.bin", 500);
    qdt::Tmux t(100, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "--apparent-size");
    t.wait_for("1.5 KB  2 files");
    t.keys("Enter");
    t.wait_for("/sub  1000 B  1 files");
    dir.file("sub/new.bin", 3000);
    dir.file("sub/more/deep.bin", 2000);
    t.keys("R");
    t.wait_for("Rescanned");
    std::string s = t.wait_for("/sub  5.9 KB  3 files");
    EXPECT_NE(s.find("new.bin"), std::string::npos);
    EXPECT_NE(s.find("more"), std::string::npos);
    t.keys("h");
    s = t.wait_for("6.3 KB  4 files");
    EXPECT_EQ(t.wait_highlight("sub"), 1);
    t.keys("q");
    t.wait_for("rc=0");
}

// The progress line while scanning stays on one line at any width and
// shows entries and time.
TEST(BrowserTerminal, ProgressLineFitsTheWidth) {
    NEED_TMUX();
    qdt::TempDir base;
    std::string deep = base.path();
    for (int i = 0; i < 8; i++) deep += "/" + std::string(25, static_cast<char>('a' + i));
    base.mkdir(deep.substr(base.path().size() + 1));
    // Enough directories that the scan outlasts a look at the screen.
    for (int i = 0; i < 20000; i++)
        base.mkdir(deep.substr(base.path().size() + 1) + "/d" + std::to_string(i % 100) + "/e" + std::to_string(i));
    qdt::Tmux t(60, 10);
    ASSERT_TRUE(t.ok());
    t.run("clear; " + qdt::Tmux::quote(PROGRAM) + " " + qdt::Tmux::quote(deep) + "; echo \"rc=$?\"");
    std::string s = t.wait_for_any({"quindaro-disk: scanning", "h:back"}, false, 2);
    if (s.find("quindaro-disk: scanning") != std::string::npos) {
        std::vector<std::string> lines = t.lines(10);
        int on = 0;
        for (const std::string& line : lines) {
            if (line.find("entries, ") == std::string::npos) continue;
            on++;
            EXPECT_LT(cols_of(line), 60) << line;
            EXPECT_NE(line.find("\xE2\x80\xA6"), std::string::npos) << line;
        }
        EXPECT_LE(on, 1);
    }
    t.wait_for("h:back");
    t.keys("q");
    t.wait_for("rc=0");
}

}  // namespace

namespace {

// Runs the program on `dir` in the pane with `env` before it.
void start_with(qdt::Tmux& t, const std::string& env, const std::string& dir, const std::string& flags = "") {
    t.run("clear; " + env + " " + qdt::Tmux::quote(PROGRAM) + " " + flags + " " + qdt::Tmux::quote(dir) +
          "; echo \"rc=$?\"");
}

// Waits until some line of the screen satisfies `ok`; that line, or "".
template <typename Fn>
std::string wait_line(qdt::Tmux& t, int rows, Fn ok) {
    for (int i = 0; i < 400; i++) {
        for (const std::string& line : t.lines(static_cast<size_t>(rows)))
            if (ok(line)) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
}

bool has(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

// Every key and toggle of the table in a wide and a small terminal: each
// changes what it says, and every line stays within the width.
TEST(BrowserTerminal, EveryKeyAndToggleAtTwoSizes) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("photos/beach.jpg", 300000);
    dir.file("photos/cliff.jpg", 200000);
    dir.file("photos/raw/one.cr2", 900000);
    dir.file(".cache/blob", 2000000);
    dir.file(".env", 10);
    dir.file("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-notes.txt", 120000);
    dir.file("Report.pdf", 50000);
    // Known times: everything at 2020-01-02 03:04 UTC but one raw photo, the
    // newest of all, at 2021-05-06 07:08 UTC; directories last, as making
    // their files changed them.
    auto set_time = [&](const std::string& rel, time_t when) {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
    };
    for (const char* rel : {"photos/beach.jpg", "photos/cliff.jpg", ".cache/blob", ".env", "Report.pdf",
                            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-notes.txt", "photos/raw", "photos", ".cache"})
        set_time(rel, 1577934240);
    set_time("photos/raw/one.cr2", 1620284880);
    set_time("photos/raw", 1577934240);
    for (auto [cols, rows] : {std::pair{120, 35}, std::pair{40, 15}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        qdt::Tmux t(cols, rows);
        ASSERT_TRUE(t.ok());
        start_with(t, "TZ=UTC", dir.path(), "--apparent-size");
        t.wait_for("j/k:move");
        auto fits = [&] {
            for (const std::string& line : t.lines(static_cast<size_t>(rows))) EXPECT_LE(cols_of(line), cols) << line;
        };
        // c: the item-count column (photos holds 3 files and 1 directory).
        t.keys("c");
        EXPECT_NE(wait_line(t, rows, [](const std::string& l) { return has(l, "      4   ") && has(l, "photos"); }),
                  "");
        fits();
        // C: by items, the header says so with its arrow; s back to size.
        t.keys("C");
        EXPECT_NE(wait_line(t, rows, [](const std::string& l) { return has(l, "by items \xE2\x96\xBC"); }), "");
        t.keys("s");
        t.wait_gone("by items");
        t.keys("c");
        // m: the time column, a directory at the newest time below it; M
        // sorts by it, newest first.
        t.keys("m");
        std::string when = cols >= 80 ? "2021-05-06 07:08" : "2021-05-06";
        EXPECT_NE(wait_line(t, rows, [&](const std::string& l) { return has(l, when) && has(l, "pho"); }), "");
        EXPECT_NE(wait_line(t, rows, [&](const std::string& l) { return has(l, "2020-01-02") && has(l, "Rep"); }), "");
        fits();
        t.keys("M");
        t.wait_for("by time \xE2\x96\xBC");
        EXPECT_NE(t.lines(static_cast<size_t>(rows))[1].find("pho"), std::string::npos);
        t.keys("m s");
        t.wait_gone("by time");
        // .: names starting with a full stop left out, their sizes still counted.
        t.keys(".");
        t.wait_for("dot-files hidden");
        EXPECT_EQ(t.screen().find(".cache"), std::string::npos);
        fits();
        t.keys(".");
        t.wait_gone("dot-files hidden");
        t.wait_for(".cache");
        // /: a search in another script, kept with Enter, dropped with Esc.
        t.keys("/");
        t.wait_for("Search:");
        t.type("\xE6\x97\xA5\xE6\x9C\xAC");
        t.wait_for("Search: \xE6\x97\xA5\xE6\x9C\xAC");
        t.keys("Enter");
        t.wait_for("filter \"\xE6\x97\xA5\xE6\x9C\xAC\"");
        std::vector<std::string> s = t.lines(static_cast<size_t>(rows));
        EXPECT_NE(s[1].find("\xE6\x97\xA5"), std::string::npos) << s[1];
        EXPECT_EQ(s[2], "") << s[2];
        fits();
        t.keys("/");
        t.wait_for("Search:");
        t.keys("Escape");
        t.wait_gone("filter");
        t.wait_for("Rep");
        // The largest files filter the same way, case-insensitively.
        t.keys("t");
        t.wait_for("largest files");
        t.keys("/");
        t.type("JPG");
        t.wait_for("Top 0 largest");
        t.keys("BSpace BSpace BSpace");
        t.type("jpg");
        t.keys("Enter");
        t.wait_for("Top 2 largest");
        fits();
        t.keys("/");
        t.keys("Escape");
        t.wait_gone("Top 2 largest");
        t.keys("r");
        t.wait_for("j/k:move");
        // ?: the help scrolls to its last line.
        t.keys("?");
        t.wait_for("Keys");
        std::string downs;
        for (int i = 0; i < 40; i++) downs += "j ";
        t.keys(downs);
        EXPECT_NE(wait_line(t, rows, [](const std::string& l) { return has(l, "q, Esc, Ctrl-C"); }), "");
        fits();
        t.keys("x");
        t.wait_for("j/k:move");
        // i: the information wraps at the small size instead of cutting.
        t.keys("i");
        t.wait_for("Information");
        std::string joined;
        for (const std::string& line : t.lines(static_cast<size_t>(rows)))
            joined += line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                                   : line.find_first_not_of(' '));
        EXPECT_NE(joined.find(dir.path().substr(1)), std::string::npos) << joined;
        fits();
        t.keys("x");
        t.keys("q");
        t.wait_for("rc=0");
    }
}

// NO_COLOR (any value) and --color=never draw with attributes only;
// --color=always colours even so; --si shows kB.
TEST(BrowserTerminal, ColourAndUnits) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("big.bin", 2000000);
    dir.file("small.bin", 1500);
    const std::regex colour("\x1b\\[[0-9;]*(3[0-7]|4[0-7]|9[0-7])[;m]");
    struct {
        const char* env;
        const char* flags;
        bool coloured;
    } cases[] = {
        {"", "", true},
        {"NO_COLOR=1", "", false},
        {"NO_COLOR=", "", false},
        {"", "--color=never", false},
        {"NO_COLOR=1", "--color=always", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.flags);
        qdt::Tmux t(80, 24);
        ASSERT_TRUE(t.ok());
        start_with(t, c.env, dir.path(), std::string("--apparent-size ") + c.flags);
        t.wait_for("q:quit");
        std::string screen = t.screen(true);
        EXPECT_EQ(std::regex_search(screen, colour), c.coloured) << screen;
        EXPECT_NE(screen.find("1.9 MB"), std::string::npos);
        t.keys("q");
        t.wait_for("rc=0");
    }
    qdt::Tmux t(80, 24);
    ASSERT_TRUE(t.ok());
    start(t, dir.path(), "--apparent-size --si");
    t.wait_for("q:quit");
    std::vector<std::string> s = t.lines(24);
    EXPECT_NE(s[0].find("  2.0 MB  2 files  "), std::string::npos) << s[0];
    EXPECT_NE(s[2].find("1.5 kB"), std::string::npos) << s[2];
    t.keys("q");
    t.wait_for("rc=0");
}

}  // namespace

namespace {

// A hard-linked file counts once in the largest files and the extensions,
// as in the header: two names of a 90,000-byte photo are 87.9 KB of .jpg.
TEST(BrowserTerminal, HardLinkedFileCountsOnceInTheWholeScanLists) {
    NEED_TMUX();
    qdt::TempDir dir;
    dir.file("a/photo.jpg", 90000);
    dir.file("notes.txt", 1000);
    dir.mkdir("b");
    ASSERT_EQ(link((dir / "a/photo.jpg").c_str(), (dir / "b/again.jpg").c_str()), 0);
    for (const char* flags : {"--apparent-size", ""}) {
        SCOPED_TRACE(flags);
        qdt::Tmux t(100, 24);
        ASSERT_TRUE(t.ok());
        start(t, dir.path(), flags);
        t.wait_for("q:quit");
        std::string head = t.lines(24)[0];
        t.keys("e");
        t.wait_for("Extension breakdown");
        std::string jpg = wait_line(t, 24, [](const std::string& l) { return has(l, ".jpg"); });
        EXPECT_NE(jpg.find("  1 files"), std::string::npos) << jpg;
        // The row's size is the photo's once: the header's total less notes.txt.
        if (*flags) {
            EXPECT_NE(jpg.find("87.9 KB"), std::string::npos) << jpg;
            EXPECT_NE(head.find("  88.9 KB  "), std::string::npos) << head;
        }
        t.keys("t");
        t.wait_for("largest files");
        std::string screen = t.screen();
        EXPECT_NE(screen.find("Top 2 largest files"), std::string::npos) << screen;
        EXPECT_NE(screen.find("photo.jpg") == std::string::npos, screen.find("again.jpg") == std::string::npos)
            << screen;
        t.keys("q");
        t.wait_for("rc=0");
    }
}

}  // namespace

namespace {

// An imported scan's header names its file and how long ago it was made;
// `i` at the top says which program wrote it and when. The times are the
// export's own, shown in the terminal's time zone.
TEST(BrowserTerminal, ImportedScanSaysWhereItCameFrom) {
    NEED_TMUX();
    qdt::TempDir dir;
    time_t when = time(nullptr) - 3 * 86400 - 600;
    char date[32];
    struct tm utc;
    gmtime_r(&when, &utc);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M", &utc);
    std::string file = (dir / "web1.json");
    std::string text = "[1,2,{\"progname\":\"ncdu\",\"progver\":\"1.19\",\"timestamp\":" + std::to_string(when) +
                       "},\n[{\"name\":\"/srv\"},{\"name\":\"a\",\"asize\":10,\"dsize\":4096}]]\n";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    for (int cols : {120, 40}) {
        SCOPED_TRACE(cols);
        qdt::Tmux t(cols, cols == 120 ? 35 : 15);
        ASSERT_TRUE(t.ok());
        start_with(t, "TZ=UTC", file, "-f");
        t.wait_for("j/k:move");
        std::vector<std::string> s = t.lines(2);
        if (cols == 120) {
            EXPECT_EQ(s[0].rfind(" QUINDARO-DISK  /srv  4.0 KB  1 files  disk usage  ", 0), 0u) << s[0];
            EXPECT_NE(s[0].find("s  from web1.json  scanned 3 days ago, " + std::string(date)), std::string::npos)
                << s[0];
        }
        EXPECT_LE(cols_of(s[0]), cols) << s[0];
        t.keys("i");
        t.wait_for("Exported by");
        std::string screen = t.screen();
        EXPECT_NE(screen.find("ncdu 1.19"), std::string::npos) << screen;
        EXPECT_NE(screen.find(date), std::string::npos) << screen;
        t.keys("q");
        t.keys("q");
        t.wait_for("rc=0");
    }
}

}  // namespace
