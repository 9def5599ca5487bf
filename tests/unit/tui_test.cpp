// Browser frames drawn into a captured stream and compared byte for byte, and
// the key actions applied to a view state.
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3 (a false positive).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "tui.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sorter.hpp"
#include "tree.hpp"

namespace {

const std::string DIR_ICON = "\xF0\x9F\x93\x81";
const std::string FULL = "\xE2\x96\x88";
const std::string EMPTY = "\xE2\x96\x91";
const std::string FOOTER =
    "\033[1m\033[2m j/k:navigate  enter:expand  backspace:back  t:top-files  e:extensions  q:quit\033[0m\033[K";

constexpr uint64_t MIB = 1048576ull;
constexpr uint64_t GIB = 1073741824ull;

// A result record built in memory: entries are added under a parent and the
// sizes summed once with `finish`.
struct Tree {
    qd_scan_result* result = qd_scan_result_create();

    Tree(const char* root_name, double scan_time_ms = 0.0) {
        result->root = qd_tree_new_entry(result->entry_arena);
        result->root->is_dir = 1;
        name(result->root, root_name);
        result->scan_time_ms = scan_time_ms;
    }
    ~Tree() { qd_scan_result_free(result); }

    void name(qd_entry* e, const std::string& n) {
        qd_tree_set_name(e, result->name_arena, n.data(), static_cast<int32_t>(n.size()));
    }
    qd_entry* add(qd_entry* parent, const std::string& n, bool is_dir, uint64_t size = 0) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        name(e, n);
        qd_tree_add_child(parent, e);
        return e;
    }
    qd_entry* file(const std::string& n, uint64_t size) { return add(result->root, n, false, size); }
    void finish() {
        qd_tree_accumulate_sizes(result->root);
        result->total_size = result->root->size;
        result->total_files = result->root->file_count;
        result->total_dirs = result->root->dir_count;
    }
    tui_state state(int32_t cols = 80, int32_t rows = 24, int32_t view = VIEW_BROWSE) {
        return tui_state{result, result->root, 0, 0, cols, rows, view, 1};
    }
};

// Runs `fn` with the browser's output going into a string.
template <typename Fn>
std::string capture(Fn fn) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    qd_tui_set_output(f);
    fn();
    qd_tui_set_output(nullptr);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

std::string frame(const tui_state& s) {
    return capture([&] { draw(&s); });
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

std::string header(const std::string& text, int cols) {
    std::string fill(text.size() < static_cast<size_t>(cols) ? cols - text.size() : 0, ' ');
    return "\033[H\033[1m\033[44m\033[37m" + text + fill + "\033[0m\n";
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

std::string size_text(uint64_t bytes) {
    char text[QD_TUI_SIZE_TEXT];
    format_size(bytes, text);
    return text;
}

TEST(TuiFormatSize, UnitSteps) {
    struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {MIB, "1.0 MB"},
        {GIB, "1.0 GB"},
        {10 * GIB, "10.0 GB"},
        {1099511627776ull, "1.0 TB"},
        {1125899906842624ull, "1.0 PB"},
        {1152921504606846976ull, "1024.0 PB"},
        {UINT64_MAX, "16384.0 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// The golden frame: header, two rows (the first highlighted), blank lines to
// the end of the body, the footer on line 23 and nothing on line 24.
TEST(TuiFrame, BrowseViewGolden) {
    Tree t("/r", 1234.0);
    t.file("a.txt", 250);
    qd_entry* sub = t.add(t.result->root, "sub", true);
    t.add(sub, "b.bin", false, 750);
    t.finish();
    qd_sort_tree(t.result->root, t.result->name_arena, QD_SORT_SIZE_DESC);
    std::string expected = "\033[H" + header(" QUINDARO-DISK  /r  1000 B  2 files  1.2s ", 80);
    expected += "\033[7m \033[37m    750 B\033[0m\033[7m " + DIR_ICON + " sub" + std::string(27, ' ') + " \033[32m" +
                repeat(FULL, 15) + "\033[2m" + repeat(EMPTY, 5) + "\033[0m\033[7m  75.0%\033[0m\n";
    expected += " \033[37m    250 B\033[0m    a.txt" + std::string(25, ' ') + " \033[32m" + repeat(FULL, 5) +
                "\033[2m" + repeat(EMPTY, 15) + "\033[0m  25.0%\033[0m\n";
    expected += repeat("\033[K\n", 19) + FOOTER;
    EXPECT_EQ(frame(t.state()), expected);
}

TEST(TuiFrame, BarArithmetic) {
    struct {
        uint64_t child, other;
        int full;
        const char* pct;
    } cases[] = {
        {3, 4, 8, "  42.9%"},      // 42.857...: 8.57 cells, truncated
        {1000, 0, 20, " 100.0%"},  // the whole directory: no empty cell
        {0, 0, 0, "   0.0%"},      // an empty directory: total taken as 1
    };
    for (const auto& c : cases) {
        Tree t("r");
        t.file("other", c.other);
        t.file("x", c.child);
        t.finish();
        std::string f = frame(t.state());
        std::string bar = " \033[32m" + repeat(FULL, c.full) + "\033[2m" + repeat(EMPTY, 20 - c.full) + "\033[0m";
        EXPECT_NE(f.find("x" + std::string(29, ' ') + bar + "\033[7m" + c.pct + "\033[0m\n"), std::string::npos)
            << c.child << "/" << c.other;
    }
}

TEST(TuiFrame, ColourBounds) {
    struct {
        uint64_t size;
        const char* colour;
        const char* text;
    } cases[] = {
        {MIB - 1, "\033[37m", "1024.0 KB"},       {MIB, "\033[36m", "   1.0 MB"},
        {100 * MIB - 1, "\033[36m", " 100.0 MB"}, {100 * MIB, "\033[32m", " 100.0 MB"},
        {GIB - 1, "\033[32m", "1024.0 MB"},       {GIB, "\033[33m", "   1.0 GB"},
        {10 * GIB - 1, "\033[33m", "  10.0 GB"},  {10 * GIB, "\033[31m", "  10.0 GB"},
    };
    for (const auto& c : cases) {
        Tree t("r");
        t.file("f", c.size);
        t.finish();
        std::string f = frame(t.state());
        EXPECT_NE(f.find(std::string("\033[7m ") + c.colour + c.text + "\033[0m\033[7m "), std::string::npos) << c.size;
        tui_state top = t.state(80, 24, VIEW_TOP_FILES);
        EXPECT_NE(frame(top).find(std::string(" ") + c.colour + c.text + "\033[0m"), std::string::npos) << c.size;
    }
}

TEST(TuiFrame, NameFieldWidths) {
    struct {
        int cols;
        int width;
    } cases[] = {{80, 30}, {50, 0}, {30, 20}, {0, 50}, {51, 1}};
    for (const auto& c : cases) {
        Tree t("r");
        t.file("name", 1);
        t.finish();
        std::string f = frame(t.state(c.cols));
        std::string field = "name" + std::string(c.width > 4 ? c.width - 4 : 0, ' ');
        EXPECT_NE(f.find("    " + field + " \033[32m"), std::string::npos) << c.cols;
        EXPECT_EQ(f.find("    " + field + "  \033[32m"), std::string::npos) << c.cols;
    }
}

TEST(TuiFrame, HeaderFillAndWideHeader) {
    Tree t("r");
    t.finish();
    std::string text = " QUINDARO-DISK  r  0 B  0 files  0.0s ";
    EXPECT_EQ(frame(t.state(0, 3)), "\033[H" + header(text, 0) + FOOTER);
    EXPECT_EQ(frame(t.state(60, 3)), "\033[H" + header(text, 60) + FOOTER);

    Tree wide(std::string(300, 'w').c_str());
    wide.finish();
    std::string whole = " QUINDARO-DISK  " + std::string(300, 'w');
    EXPECT_EQ(frame(wide.state(80, 3)), "\033[H" + header(whole.substr(0, 255), 0) + FOOTER);
}

// 24 rows: 21 browse rows or a title and 20 list rows, the footer on line 23.
TEST(TuiFrame, LayoutWithThirtyChildren) {
    Tree t("r");
    for (int i = 0; i < 30; i++) t.file("f" + std::to_string(i) + ".e" + std::to_string(i), 100 + i);
    t.finish();
    for (int32_t view : {VIEW_BROWSE, VIEW_TOP_FILES, VIEW_EXTENSIONS}) {
        std::string f = frame(t.state(80, 24, view));
        EXPECT_EQ(count(f, "\n"), 22u) << view;
        EXPECT_EQ(f.substr(f.rfind('\n') + 1), FOOTER) << view;
        if (view == VIEW_BROWSE) {
            EXPECT_EQ(count(f, "\033[0m\n"), 1u + 21u);
        } else {
            EXPECT_EQ(count(f, "\033[0m\033[K\n"), 20u) << view;
        }
    }
    EXPECT_NE(frame(t.state(80, 24, VIEW_TOP_FILES)).find("\033[1m Top 20 largest files:\033[0m\n"), std::string::npos);
    EXPECT_NE(frame(t.state(80, 24, VIEW_EXTENSIONS)).find("\033[1m Extension breakdown (30 types):\033[0m\n"),
              std::string::npos);
}

TEST(TuiFrame, FewRows) {
    Tree t("r");
    t.file("a.x", 5);
    t.finish();
    std::string head = "\033[H" + header(" QUINDARO-DISK  r  5 B  1 files  0.0s ", 80);
    for (int rows : {3, 2, 1, 0}) EXPECT_EQ(frame(t.state(80, rows)), head + FOOTER) << rows;
    EXPECT_EQ(frame(t.state(80, 3, VIEW_TOP_FILES)), head + "\033[1m Top 0 largest files:\033[0m\n" + FOOTER);
    EXPECT_EQ(frame(t.state(80, 3, VIEW_EXTENSIONS)),
              head + "\033[1m Extension breakdown (1 types):\033[0m\n" + FOOTER);
    EXPECT_EQ(frame(t.state(80, 24, 7)), head + FOOTER);
    // Fewer files than the region: the rest of it is blank.
    std::string top = frame(t.state(80, 6, VIEW_TOP_FILES));
    EXPECT_EQ(top,
              head +
                  "\033[1m Top 1 largest files:\033[0m\n\033[7m \033[37m      5 B\033[0m\033[7m  r/a.x\033[0m\033[K\n" +
                  "\033[K\n" + FOOTER);
    std::string ext = frame(t.state(80, 6, VIEW_EXTENSIONS));
    EXPECT_EQ(ext, head + "\033[1m Extension breakdown (1 types):\033[0m\n\033[7m \033[37m      5 B\033[0m\033[7m  " +
                       ".x          1 files\033[0m\033[K\n\033[K\n" + FOOTER);
}

TEST(TuiFrame, ScrollAndHighlight) {
    Tree t("r");
    t.file("a", 2);
    t.file("b", 1);
    t.finish();
    qd_sort_tree(t.result->root, t.result->name_arena, QD_SORT_SIZE_DESC);
    tui_state s = t.state();
    s.scroll = 1;
    std::string f = frame(s);
    EXPECT_EQ(f.find("    a "), std::string::npos);
    EXPECT_NE(f.find("    b "), std::string::npos);
    EXPECT_EQ(count(f, "\033[K\n"), 20u);
    s.scroll = 2;
    EXPECT_EQ(count(frame(s), "\033[K\n"), 21u);
    s.scroll = 0;
    s.selected = 5;
    EXPECT_EQ(frame(s).find("\033[7m"), std::string::npos);
}

// Names, paths and extensions reach the screen with their control bytes as
// "?", byte for byte, so field widths are unchanged.
TEST(TuiFrame, ControlBytesInNamesAreDrawnAsQuestionMarks) {
    std::string evil = "e\033[2J\x7f\xc2\x85\x01\xc3\xa9\xc2\xa0.\033]0;t\a";
    std::string clean = "e?[2J????\xc3\xa9\xc2\xa0.?]0;t?";
    ASSERT_EQ(evil.size(), clean.size());
    Tree t(("/root\033[2J" + std::string("\xc2\x9b")).c_str());
    qd_entry* d = t.add(t.result->root, evil, true);
    t.add(d, evil, false, 10);
    t.finish();
    for (int32_t view : {VIEW_BROWSE, VIEW_TOP_FILES, VIEW_EXTENSIONS}) {
        std::string f = frame(t.state(80, 24, view));
        EXPECT_EQ(f.find("\033[2J"), std::string::npos) << view;
        EXPECT_EQ(f.find("\033]"), std::string::npos) << view;
        EXPECT_EQ(f.find("\xc2\x9b"), std::string::npos) << view;
        EXPECT_EQ(f.find('\a'), std::string::npos) << view;
        EXPECT_NE(f.find(" QUINDARO-DISK  /root?[2J??  "), std::string::npos) << view;
    }
    std::string browse = frame(t.state());
    EXPECT_NE(browse.find(DIR_ICON + " " + clean + std::string(30 - clean.size(), ' ') + " \033[32m"),
              std::string::npos);
    EXPECT_NE(frame(t.state(80, 24, VIEW_TOP_FILES)).find("  /root?[2J?\?/" + clean + "/" + clean + "\033[0m"),
              std::string::npos);
    EXPECT_NE(frame(t.state(80, 24, VIEW_EXTENSIONS)).find("  .?]0;t?     1 files"), std::string::npos);
    char buf[8];
    EXPECT_STREQ(qd_tui_clean_text("a\x1b\xc2\x80z", buf, sizeof buf), "a???z");
    EXPECT_STREQ(qd_tui_clean_text("abcdefghij", buf, sizeof buf), "abcdefg");
}

struct KeyCase {
    const char* what;
    int32_t view, selected, scroll;
    int key;
    int32_t want_view, want_selected, want_scroll;
};

// 30 children in 24 rows: 21 browse rows.
TEST(TuiKeys, MovesAndScrolls) {
    const KeyCase cases[] = {
        {"j from 20 scrolls one", VIEW_BROWSE, 20, 0, 'j', VIEW_BROWSE, 21, 1},
        {"j within the screen", VIEW_BROWSE, 3, 0, 'j', VIEW_BROWSE, 4, 0},
        {"j on the last child", VIEW_BROWSE, 29, 9, 'j', VIEW_BROWSE, 29, 9},
        {"G from the top", VIEW_BROWSE, 0, 0, 'G', VIEW_BROWSE, 29, 9},
        {"k back above scroll", VIEW_BROWSE, 9, 9, 'k', VIEW_BROWSE, 8, 8},
        {"k on the first child", VIEW_BROWSE, 0, 0, 'k', VIEW_BROWSE, 0, 0},
        {"g", VIEW_BROWSE, 25, 5, 'g', VIEW_BROWSE, 0, 0},
        {"t keeps scroll", VIEW_BROWSE, 25, 5, 't', VIEW_TOP_FILES, 0, 5},
        {"e keeps scroll", VIEW_TOP_FILES, 3, 5, 'e', VIEW_EXTENSIONS, 0, 5},
        {"r", VIEW_EXTENSIONS, 3, 5, 'r', VIEW_BROWSE, 0, 0},
        {"h in a titled view", VIEW_TOP_FILES, 3, 5, 'h', VIEW_BROWSE, 0, 0},
        {"backspace in a titled view", VIEW_EXTENSIONS, 3, 5, 0x7F, VIEW_BROWSE, 0, 0},
        {"j in a titled view", VIEW_TOP_FILES, 3, 0, 'j', VIEW_TOP_FILES, 3, 0},
        {"k in a titled view", VIEW_TOP_FILES, 3, 3, 'k', VIEW_TOP_FILES, 2, 2},
        {"G in a titled view counts children", VIEW_EXTENSIONS, 0, 0, 'G', VIEW_EXTENSIONS, 29, 9},
        {"enter in a titled view", VIEW_TOP_FILES, 0, 0, '\r', VIEW_TOP_FILES, 0, 0},
        {"ctrl-c is a plain byte", VIEW_BROWSE, 4, 0, 0x03, VIEW_BROWSE, 4, 0},
        {"0x08 does nothing", VIEW_BROWSE, 4, 0, 0x08, VIEW_BROWSE, 4, 0},
    };
    Tree t("r");
    for (int i = 0; i < 30; i++) t.file("f" + std::to_string(i), 1);
    t.finish();
    for (const KeyCase& c : cases) {
        tui_state s = t.state();
        s.view = c.view;
        s.selected = c.selected;
        s.scroll = c.scroll;
        qd_tui_apply_key(&s, c.key, qd_tree_child_count(s.current));
        EXPECT_EQ(s.view, c.want_view) << c.what;
        EXPECT_EQ(s.selected, c.want_selected) << c.what;
        EXPECT_EQ(s.scroll, c.want_scroll) << c.what;
        EXPECT_EQ(s.running, 1) << c.what;
        EXPECT_EQ(s.current, t.result->root) << c.what;
    }
    tui_state s = t.state();
    qd_tui_apply_key(&s, 'q', 30);
    EXPECT_EQ(s.running, 0);
}

TEST(TuiKeys, DescendAndGoUp) {
    Tree t("r");
    qd_entry* empty = t.add(t.result->root, "empty", true);
    t.file("file", 5);
    qd_entry* full = t.add(t.result->root, "full", true);
    t.add(full, "inner", false, 9);
    t.finish();
    qd_sort_tree(t.result->root, t.result->name_arena, QD_SORT_SIZE_DESC);  // full, file, empty
    ASSERT_EQ(t.result->root->first_child, full);
    tui_state s = t.state();
    for (int32_t sel : {1, 2, 3}) {  // a file, an empty directory, past the end
        s.selected = sel;
        qd_tui_apply_key(&s, '\n', 3);
        EXPECT_EQ(s.current, t.result->root) << sel;
        EXPECT_EQ(s.selected, sel);
    }
    (void)empty;
    s.selected = 0;
    qd_tui_apply_key(&s, 'l', 3);
    EXPECT_EQ(s.current, full);
    qd_tui_apply_key(&s, 'G', 1);
    EXPECT_EQ(s.selected, 0);
    s.selected = 0;
    qd_tui_apply_key(&s, 0x7F, 1);
    EXPECT_EQ(s.current, t.result->root);
    EXPECT_EQ(s.selected, 0);
    qd_tui_apply_key(&s, 'h', 3);
    EXPECT_EQ(s.current, t.result->root);
    s.current = empty;
    qd_tui_apply_key(&s, 'G', 0);
    EXPECT_EQ(s.selected, 0);
    EXPECT_EQ(s.scroll, 0);
}

// Keys read from a pipe: arrows become letters, other sequences and the end
// of input quit, bytes of 0x80 and above are skipped.
TEST(TuiKeys, ReadsKeysAndSequences) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char input[] = "j\033[A\033[B\033[C\033[D\xc3\xa9x\033[5~\033qz";
    ASSERT_EQ(write(fds[1], input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
    close(fds[1]);
    qd_tui_set_input(fds[0]);
    std::vector<int> keys;
    for (int i = 0; i < 10; i++) keys.push_back(qd_tui_read_key());
    qd_tui_set_input(-1);
    close(fds[0]);
    // "\033[5" quits and leaves "~"; "\033qz" quits; then the input has ended.
    std::vector<int> want = {'j', 'k', 'j', 'l', 'h', 'x', 'q', '~', 'q', 'q'};
    EXPECT_EQ(keys, want);
}

std::string run_with_keys(qd_scan_result* result, const std::string& keys) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(fds[1]);
    qd_tui_set_input(fds[0]);
    std::string out = capture([&] { qd_tui_run(result); });
    qd_tui_set_input(-1);
    close(fds[0]);
    return out;
}

TEST(TuiRun, DrawsAFramePerKeyAndRestoresOnQuit) {
    Tree t("r");
    t.file("small", 1);
    t.file("big", 100);
    t.finish();
    std::string out = run_with_keys(t.result, "jq");
    ASSERT_EQ(out.rfind("\033[?25l\033[2J\033[H", 0), 0u);
    EXPECT_EQ(count(out, FOOTER), 3u);  // the first frame, after j, after q
    EXPECT_EQ(out.substr(out.size() - 13), "\033[?25h\033[2J\033[H");
    // The tree was ordered: "big" is the first row, and j highlighted "small".
    std::string last = out.substr(out.rfind("\033[H\033[H"));
    EXPECT_LT(last.find("big"), last.find("small"));
    EXPECT_NE(last.find("\033[7m    small"), std::string::npos);
}

// A key input that ends (no terminal left) quits instead of spinning.
TEST(TuiRun, EndOfInputQuits) {
    Tree t("r");
    t.file("a", 1);
    t.finish();
    std::string out = run_with_keys(t.result, "jjj");
    EXPECT_EQ(count(out, FOOTER), 5u);  // first frame, three keys, the end of input
    EXPECT_EQ(out.substr(out.size() - 13), "\033[?25h\033[2J\033[H");
}

TEST(TuiRun, NoResult) {
    testing::internal::CaptureStderr();
    std::string out = capture([] { qd_tui_run(nullptr); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No scan results to display\n");
    EXPECT_EQ(out, "");
    qd_scan_result* empty = qd_scan_result_create();
    testing::internal::CaptureStderr();
    out = capture([&] { qd_tui_run(empty); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No scan results to display\n");
    EXPECT_EQ(out, "");
    qd_scan_result_free(empty);
}

// Reads from the pty's master side until `text` has arrived (or 10 s pass).
std::string read_until(int fd, const std::string& text, std::string& seen) {
    for (int i = 0; i < 1000 && seen.find(text) == std::string::npos; i++) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

// On a real terminal: raw mode while the browser runs, the window size taken
// from the output's terminal, and the attributes put back at the end.
TEST(TuiRun, RawModeAndWindowSizeOnATerminal) {
    Tree t("r");
    t.file("a", 1);
    t.finish();
    int master = -1, slave = -1;
    struct winsize ws = {};
    ws.ws_row = 10;
    ws.ws_col = 50;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    FILE* out = fdopen(dup(slave), "w");
    qd_tui_set_output(out);
    qd_tui_set_input(slave);
    std::thread runner([&] { qd_tui_run(t.result); });
    std::string seen;
    read_until(master, FOOTER, seen);
    struct termios during;
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | IEXTEN | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & (BRKINT | ICRNL | INPCK | ISTRIP | IXON), 0u);
    EXPECT_EQ(during.c_oflag, before.c_oflag);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    ASSERT_EQ(write(master, "q", 1), 1);
    runner.join();
    fflush(out);
    read_until(master, "\033[?25h\033[2J\033[H", seen);
    qd_tui_set_output(nullptr);
    qd_tui_set_input(-1);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    // 10 rows: the header and 7 body lines end in a line feed (a carriage
    // return added by the terminal's output processing), then the footer.
    std::string first = seen.substr(0, seen.find(FOOTER) + FOOTER.size());
    EXPECT_EQ(first.rfind("\033[?25l\033[2J\033[H", 0), 0u);
    EXPECT_EQ(count(first, "\r\n"), 8u);
    std::string head = " QUINDARO-DISK  r  1 B  1 files  0.0s ";
    EXPECT_NE(first.find(head + std::string(50 - head.size(), ' ') + "\033[0m\r\n"), std::string::npos);
    fclose(out);
    close(slave);
    close(master);
}

}  // namespace
