// Browser frames drawn into a captured stream and compared byte for byte, the
// key actions applied to a view state, and whole runs on pipes and terminals.
// This program is linked with write wrapped (see tests/CMakeLists.txt), so
// the writes that reach a terminal can be counted.
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3 (a false positive).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "browser/tui.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "browser/keys.hpp"
#include "browser/lists.hpp"
#include "browser/pages.hpp"
#include "browser/times.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "text/text_width.hpp"

std::atomic<int> g_watched_fd{-1};
std::atomic<int> g_writes{0};

extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    if (fd == g_watched_fd.load()) g_writes++;
    return __real_write(fd, buf, n);
}

namespace {

const std::string DIR_ICON = "\xF0\x9F\x93\x81";
const std::string FULL = "\xE2\x96\x88";
const std::string EMPTY = "\xE2\x96\x91";
const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string FOOTER_KEYS = " j/k:move  enter:open  h:back  t:top  e:types  d:delete  ?:help  q:quit";
const std::string FOOTER = "\033[1m\033[2m" + FOOTER_KEYS + "\033[0m\033[K\033[J";

constexpr uint64_t MIB = 1048576ull;
constexpr uint64_t GIB = 1073741824ull;

// A result record built in memory: entries are added under a parent with an
// apparent size and a disk usage, and summed once with `finish`.
struct Tree {
    qd_scan_result* result = qd_scan_result_create();

    Tree(const std::string& root_name, double scan_time_ms = 0.0) {
        result->root = qd_tree_new_entry(result->entry_arena);
        result->root->is_dir = 1;
        name(result->root, root_name);
        result->scan_time_ms = scan_time_ms;
    }
    ~Tree() { qd_scan_result_free(result); }

    void name(qd_entry* e, const std::string& n) {
        qd_tree_set_name(e, result->name_arena, n.data(), static_cast<int32_t>(n.size()));
    }
    // A file's disk usage defaults to its apparent size.
    qd_entry* add(qd_entry* parent, const std::string& n, bool is_dir, uint64_t size = 0, int64_t usage = -1) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        e->disk_usage = usage < 0 ? size : static_cast<uint64_t>(usage);
        name(e, n);
        qd_tree_add_child(parent, e);
        return e;
    }
    qd_entry* file(const std::string& n, uint64_t size, int64_t usage = -1) {
        return add(result->root, n, false, size, usage);
    }
    qd_entry* dir(const std::string& n) { return add(result->root, n, true); }
    void finish() {
        qd_tree_accumulate_sizes(result->root);
        result->total_size = result->root->size;
        result->total_disk_usage = result->root->disk_usage;
        result->total_files = result->root->file_count;
        result->total_dirs = result->root->dir_count;
    }
    tui_state state(int32_t cols = 80, int32_t rows = 24, int32_t view = VIEW_BROWSE) {
        return tui_state{result, result->root, 0, 0, cols, rows, view, 1};
    }
    std::string name_of(const qd_entry* e) { return qd_tree_get_name(e, result->name_arena); }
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
    int64_t w = qd_text_width(text.data(), text.size());
    std::string fill(w < cols ? static_cast<size_t>(cols - w) : 0, ' ');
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

// The text of a frame as the terminal shows it: escape sequences removed,
// one string per line.
std::vector<std::string> screen_lines(const std::string& frame_text) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < frame_text.size(); i++) {
        char c = frame_text[i];
        if (c == '\033' && i + 1 < frame_text.size() && frame_text[i + 1] == '[') {
            i += 2;
            while (i < frame_text.size() && !(frame_text[i] >= 0x40 && frame_text[i] <= 0x7E)) i++;
            continue;
        }
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

int64_t cols_of(const std::string& text) { return qd_text_width(text.data(), text.size()); }

std::string qdt_read(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

// The display column at which `needle` begins in `line`, or -1.
int64_t column_of(const std::string& line, const std::string& needle) {
    size_t at = line.find(needle);
    return at == std::string::npos ? -1 : cols_of(line.substr(0, at));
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

// Powers of 1000 labelled kB, MB, GB, TB, PB; the binary units unchanged.
TEST(TuiFormatSize, SiUnitSteps) {
    struct {
        uint64_t bytes;
        const char* si;
        const char* binary;
    } cases[] = {
        {999, "999 B", "999 B"},
        {1000, "1.0 kB", "1000 B"},
        {1023, "1.0 kB", "1023 B"},
        {1024, "1.0 kB", "1.0 KB"},
        {1500, "1.5 kB", "1.5 KB"},
        {999999, "1000.0 kB", "976.6 KB"},
        {1000000, "1.0 MB", "976.6 KB"},
        {1048576, "1.0 MB", "1.0 MB"},
        {1000000000, "1.0 GB", "953.7 MB"},
        {1000000000000ull, "1.0 TB", "931.3 GB"},
        {1000000000000000ull, "1.0 PB", "909.5 TB"},
        {UINT64_MAX, "18446.7 PB", "16384.0 PB"},
    };
    for (const auto& c : cases) {
        char text[QD_TUI_SIZE_TEXT];
        qd_tui_format_size(c.bytes, true, text);
        EXPECT_STREQ(text, c.si) << c.bytes;
        qd_tui_format_size(c.bytes, false, text);
        EXPECT_STREQ(text, c.binary) << c.bytes;
        EXPECT_EQ(size_text(c.bytes), c.binary) << c.bytes;
    }
}

// The golden frame: header, two rows (the first highlighted) in disk usage,
// blank lines to the end of the body, the footer on line 23, nothing below.
TEST(TuiFrame, BrowseViewGolden) {
    Tree t("/r", 1234.0);
    t.file("a.txt", 250, 4096);
    qd_entry* sub = t.dir("sub");
    t.add(sub, "b.bin", false, 750, 12288);
    t.finish();
    tui_state s = t.state();
    qd_tui_sort(&s);
    std::string expected = "\033[H" + header(" QUINDARO-DISK  /r  16.0 KB  2 files  disk usage  1.2s ", 80);
    expected += "\033[7m \033[37m  12.0 KB\033[0m\033[7m   " + DIR_ICON + " sub" + std::string(27, ' ') + " \033[32m" +
                repeat(FULL, 15) + "\033[2m" + repeat(EMPTY, 5) + "\033[0m\033[7m  75.0%\033[0m\033[K\n";
    expected += " \033[37m   4.0 KB\033[0m      a.txt" + std::string(25, ' ') + " \033[32m" + repeat(FULL, 5) +
                "\033[2m" + repeat(EMPTY, 15) + "\033[0m  25.0%\033[0m\033[K\n";
    expected += repeat("\033[K\n", 19) + FOOTER;
    EXPECT_EQ(frame(s), expected);

    // The same tree in apparent sizes.
    s.measure = QD_MEASURE_APPARENT;
    std::string f = frame(s);
    EXPECT_NE(f.find(" QUINDARO-DISK  /r  1000 B  2 files  apparent size  1.2s "), std::string::npos);
    EXPECT_NE(f.find("\033[7m \033[37m    750 B\033[0m\033[7m   " + DIR_ICON + " sub"), std::string::npos);
    qd_tui_release(&s);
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
        EXPECT_NE(f.find("x" + std::string(29, ' ') + bar + "\033[7m" + c.pct + "\033[0m\033[K\n"), std::string::npos)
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

// Every kind of name at every width: each frame line fits the terminal, the
// header fills it exactly, and the bars (or, when there is no room for
// them, the percentages) of all rows start in one column.
TEST(TuiFrame, RowsFitByDisplayWidth) {
    Tree t("/some/rather/long/root/path/of/the/scan");
    const std::vector<std::string> names = {
        "plain.txt",
        "Bj\xC3\xB6rk - J\xC3\xB3ga.flac",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt",
        "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 party",
        "e\xCC\x81"
        "e\xCC\x81"
        "e\xCC\x81 combining",
        std::string(255, 'n'),
        "bad\xFF\x9B"
        "bytes\xE2\x80\xAE",
    };
    uint64_t size = 1000;
    for (const std::string& n : names) t.file(n, size += 100);
    t.dir("\xE7\x9B\xAE\xE5\xBD\x95");
    t.finish();
    for (int32_t cols : {30, 31, 40, 49, 50, 51, 59, 60, 61, 79, 80, 81, 120, 200, 300}) {
        tui_state s = t.state(cols, 24);
        std::vector<std::string> lines = screen_lines(frame(s));
        ASSERT_EQ(lines.size(), 23u) << cols;
        EXPECT_EQ(cols_of(lines[0]), cols) << cols << ": " << lines[0];
        int64_t bar_col = -2, pct_col = -2;
        for (size_t i = 1; i <= names.size() + 1; i++) {
            EXPECT_LT(cols_of(lines[i]), cols) << cols << ": " << lines[i];
            int64_t bar = column_of(lines[i], FULL) >= 0 && (column_of(lines[i], EMPTY) < 0 ||
                                                             column_of(lines[i], FULL) < column_of(lines[i], EMPTY))
                              ? column_of(lines[i], FULL)
                              : column_of(lines[i], EMPTY);
            int64_t pct = column_of(lines[i], "%");
            if (bar_col == -2) bar_col = bar;
            if (pct_col == -2) pct_col = pct;
            EXPECT_EQ(bar, bar_col) << cols << ": " << lines[i];
            EXPECT_EQ(pct, pct_col) << cols << ": " << lines[i];
        }
        EXPECT_LT(cols_of(lines[22]), cols) << cols;
        if (cols >= 80) {
            EXPECT_EQ(lines[22], FOOTER_KEYS);
        }
        bool unsafe_shown = false;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos);
            EXPECT_EQ(line.find("\xFF"), std::string::npos);
            if (line.find("bad??bytes?") != std::string::npos) unsafe_shown = true;
        }
        EXPECT_TRUE(unsafe_shown || cols < 60) << cols;
    }
    // The long name is cut with an ellipsis; the header's path keeps its end.
    std::vector<std::string> lines = screen_lines(frame(t.state(80, 24)));
    bool cut = false;
    for (const std::string& line : lines)
        cut = cut || line.find(std::string(29, 'n') + ELLIPSIS + " ") != std::string::npos;
    EXPECT_TRUE(cut);
    lines = screen_lines(frame(t.state(60, 24)));
    EXPECT_NE(lines[0].find("/scan  9.6 KB  7 files  disk usage  0.0s "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind(" QUINDARO-DISK  " + ELLIPSIS, 0), 0u) << lines[0];
}

TEST(TuiFrame, TooSmallTerminal) {
    Tree t("r");
    t.file("a", 1);
    t.finish();
    struct {
        int32_t cols, rows;
        std::string frame;
    } cases[] = {
        {29, 24, "\033[H\033[0mTerminal too small\033[K\033[J"},
        {80, 4, "\033[H\033[0mTerminal too small\033[K\033[J"},
        {12, 2, "\033[H\033[0mTerminal t" + ELLIPSIS + "\033[K\033[J"},
        {0, 0, "\033[H\033[0m\033[K\033[J"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame(t.state(c.cols, c.rows)), c.frame) << c.cols << "x" << c.rows;
    std::string smallest = frame(t.state(30, 5));
    EXPECT_EQ(count(smallest, "\n"), 3u);
    EXPECT_EQ(screen_lines(smallest)[0], " r  1 B  1 files  disk usage " + ELLIPSIS);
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
        EXPECT_EQ(count(f, "\033[0m\033[K\n"), view == VIEW_BROWSE ? 21u : 21u) << view;
    }
    EXPECT_NE(frame(t.state(80, 24, VIEW_TOP_FILES)).find("\033[1m Top 30 largest files:\033[0m\033[K\n"),
              std::string::npos);
    EXPECT_NE(frame(t.state(80, 24, VIEW_EXTENSIONS)).find("\033[1m Extension breakdown (30 types):\033[0m\033[K\n"),
              std::string::npos);
}

TEST(TuiFrame, ScrollAndHighlight) {
    Tree t("r");
    t.file("a", 2);
    t.file("b", 1);
    t.finish();
    tui_state s = t.state();
    qd_tui_sort(&s);
    s.scroll = 1;
    std::string f = frame(s);
    EXPECT_EQ(f.find("      a "), std::string::npos);
    EXPECT_NE(f.find("      b "), std::string::npos);
    EXPECT_EQ(count(f, "\033[K\n"), 1u + 20u);  // the one row and 20 blank lines
    EXPECT_EQ(count(f, "%\033[0m\033[K\n"), 1u);
    s.scroll = 2;
    EXPECT_EQ(count(frame(s), "\033[K\n"), 21u);
    s.scroll = 0;
    s.selected = 5;
    EXPECT_EQ(frame(s).find("\033[7m"), std::string::npos);
    qd_tui_release(&s);
}

// Names, paths and extensions never bring a control sequence to the screen.
TEST(TuiFrame, UnsafeBytesInNamesAreDrawnAsQuestionMarks) {
    std::string evil = "e\033[2J\x7f\xc2\x85\x9b\x01\xc3\xa9\xe2\x80\xae.\033]0;t\a";
    std::string clean = "e?[2J????\xc3\xa9?.?]0;t?";
    Tree t("/root\033[2J" + std::string("\xc2\x9b"));
    qd_entry* d = t.add(t.result->root, evil, true);
    t.add(d, evil, false, 10);
    t.finish();
    for (int32_t view : {VIEW_BROWSE, VIEW_TOP_FILES, VIEW_EXTENSIONS}) {
        std::string f = frame(t.state(100, 24, view));
        EXPECT_EQ(f.find("\033[2J"), std::string::npos) << view;
        EXPECT_EQ(f.find("\033]"), std::string::npos) << view;
        EXPECT_EQ(f.find("\xc2\x9b"), std::string::npos) << view;
        EXPECT_EQ(f.find('\x9b'), std::string::npos) << view;
        EXPECT_EQ(f.find("\xe2\x80\xae"), std::string::npos) << view;
        EXPECT_EQ(f.find('\a'), std::string::npos) << view;
        EXPECT_NE(f.find(" QUINDARO-DISK  /root?[2J?  "), std::string::npos) << view;
    }
    EXPECT_NE(frame(t.state(100, 24)).find(DIR_ICON + " " + clean + " "), std::string::npos);
    EXPECT_NE(frame(t.state(100, 24, VIEW_TOP_FILES)).find("/root?[2J?/" + clean + "/" + clean + "\033[0m"),
              std::string::npos);
    EXPECT_NE(frame(t.state(100, 24, VIEW_EXTENSIONS)).find("  .?]0;t?     1 files"), std::string::npos);
    char buf[8];
    EXPECT_STREQ(qd_tui_clean_text("a\x1b\xc2\x80z", buf, sizeof buf), "a??z");
    EXPECT_STREQ(qd_tui_clean_text("abcdefghij", buf, sizeof buf), "abcdefg");
}

// One column before the name says why an entry reads as it does.
TEST(TuiFrame, MarksColumn) {
    Tree t("r");
    struct {
        const char* name;
        uint8_t marks;
        char mark;
    } cases[] = {
        {"unreadable", QD_MARK_READ_ERROR, '!'},
        {"mounted", QD_MARK_OTHER_FS, '>'},
        {"proc", QD_MARK_PSEUDO_FS, '>'},
        {"skipped", QD_MARK_EXCLUDED, '<'},
        {"linked", QD_MARK_HARD_LINK, 'H'},
        {"both", QD_MARK_READ_ERROR | QD_MARK_HARD_LINK, '!'},
        {"plain", 0, ' '},
    };
    for (const auto& c : cases) t.file(c.name, 1)->marks = c.marks;
    t.finish();
    std::vector<std::string> lines = screen_lines(frame(t.state(100, 24)));
    for (const auto& c : cases) {
        bool found = false;
        for (const std::string& line : lines)
            if (line.find(std::string(" ") + c.mark + "    " + c.name + " ") == 10) found = true;
        EXPECT_TRUE(found) << c.name;
    }
}

// The titled views list the whole scan, scroll over it, and name its root.
TEST(TuiFrame, TitledViewsListTheWholeScan) {
    Tree t("/scan");
    qd_entry* sub = t.dir("sub");
    for (int i = 0; i < 1500; i++) t.add(sub, "f" + std::to_string(i) + ".e" + std::to_string(i % 40), false, 10 + i);
    t.finish();
    tui_state s = t.state(80, 24);
    qd_tui_sort(&s);
    qd_tui_apply_key(&s, '\r');
    ASSERT_EQ(s.current, sub);
    qd_tui_apply_key(&s, 't');
    std::string f = frame(s);
    EXPECT_NE(f.find(" QUINDARO-DISK  /scan  "), std::string::npos);
    EXPECT_NE(f.find(" Top 1000 largest files:"), std::string::npos);
    qd_tui_apply_key(&s, 'j');
    EXPECT_EQ(s.selected, 1);
    qd_tui_apply_key(&s, 'G');
    EXPECT_EQ(s.selected, 999);
    EXPECT_EQ(s.scroll, 980);
    f = frame(s);
    // The 1000th largest file of sizes 10..1509 is 510 bytes: f500.
    EXPECT_NE(f.find("\033[7m \033[37m    510 B\033[0m\033[7m   /scan/sub/f500.e20"), std::string::npos);
    qd_tui_apply_key(&s, 'e');
    EXPECT_NE(frame(s).find(" Extension breakdown (40 types):"), std::string::npos);
    qd_tui_apply_key(&s, 'G');
    EXPECT_EQ(s.selected, 39);
    EXPECT_EQ(s.scroll, 20);
    EXPECT_EQ(count(frame(s), "\033[7m"), 2u);
    // Back to the folder where the user was.
    qd_tui_apply_key(&s, 'h');
    EXPECT_EQ(s.view, VIEW_BROWSE);
    EXPECT_EQ(s.current, sub);
    qd_tui_release(&s);
}

TEST(TuiFrame, HelpAndInfo) {
    Tree t("r");
    qd_entry* d = t.dir("locked");
    t.add(d, "inner", false, 5, 4096);
    t.file("data.bin", 1500, 4096)->marks = QD_MARK_HARD_LINK;
    t.finish();
    ASSERT_TRUE(qd_tree_note_read_error(t.result, d, EACCES));
    tui_state s = t.state(100, 30);
    qd_tui_sort(&s);
    qd_tui_apply_key(&s, '?');
    std::string f = frame(s);
    for (const char* key : {"j, Down", "k, Up", "PgDn, PgUp", "g, Home", "Enter, l", "h, Left", "t / e", "r ", "a ",
                            "s / n / C / D", "i ", "d ", "R ", "Ctrl-Z", "? ", "q, Esc, Ctrl-C"})
        EXPECT_NE(f.find("  " + std::string(key)), std::string::npos) << key;
    qd_tui_apply_key(&s, 'x');  // any key closes it
    EXPECT_EQ(s.overlay, QD_TUI_OVERLAY_NONE);
    EXPECT_EQ(s.running, 1);

    // Equal disk usage: by name, "data.bin" before "locked".
    qd_tui_apply_key(&s, 'i');
    ASSERT_EQ(s.overlay, QD_TUI_OVERLAY_INFO);
    f = frame(s);
    EXPECT_NE(f.find("Path                r/data.bin"), std::string::npos) << f;
    // A tree that holds no root on this machine (made here, or imported) is
    // described by what it holds alone: no file at that path is looked at.
    EXPECT_NE(f.find("Kind                file\033"), std::string::npos) << f;
    EXPECT_EQ(f.find("no longer on disk"), std::string::npos) << f;
    EXPECT_NE(f.find("Apparent size       1.5 KB (1500 bytes)"), std::string::npos);
    EXPECT_NE(f.find("Disk usage          4.0 KB (4096 bytes)"), std::string::npos);
    EXPECT_NE(f.find("Mark                H hard link"), std::string::npos);
    qd_tui_apply_key(&s, 'j');  // scrolls the information (nothing to scroll here)
    EXPECT_EQ(s.overlay, QD_TUI_OVERLAY_INFO);
    qd_tui_apply_key(&s, 'x');  // closes it, moves nothing
    EXPECT_EQ(s.overlay, QD_TUI_OVERLAY_NONE);
    EXPECT_EQ(s.selected, 0);
    qd_tui_apply_key(&s, 'j');
    qd_tui_apply_key(&s, 'i');
    f = frame(s);
    EXPECT_NE(f.find("Kind                directory"), std::string::npos);
    EXPECT_NE(f.find("Files below         1"), std::string::npos);
    EXPECT_NE(f.find("Mark                ! could not be read: Permission denied"), std::string::npos);
    qd_tui_release(&s);
}

// The information on a hard link of an import gives the link count its
// export said, and only the names in the tree where it said none.
TEST(TuiInfo, AHardLinkOfAnImportHasTheExportsLinkCount) {
    for (uint64_t nlink : {uint64_t{3}, uint64_t{0}}) {
        Tree t("r");
        qd_entry* f = t.file("data.bin", 1500, 4096);
        t.finish();
        t.result->imported = true;
        ASSERT_TRUE(qd_tree_note_link(t.result, f, 1, 7));
        t.result->links[0].nlink = nlink;
        tui_state s = t.state(100, 30);
        qd_tui_sort(&s);
        qd_tui_apply_key(&s, 'i');
        std::string page = frame(s);
        const char* want = nlink ? "Mark                H hard link: 3 links, 1 in this scan"
                                 : "Mark                H hard link: 1 names in this scan";
        EXPECT_NE(page.find(want), std::string::npos) << page;
        qd_tui_release(&s);
    }
}

struct KeyCase {
    const char* what;
    int32_t view, selected, scroll;
    int key;
    int32_t want_view, want_selected, want_scroll;
};

// 30 children in 24 rows: 21 browse rows, 20 list rows.
TEST(TuiKeys, MovesAndScrolls) {
    const KeyCase cases[] = {
        {"j from 20 scrolls one", VIEW_BROWSE, 20, 0, 'j', VIEW_BROWSE, 21, 1},
        {"j within the screen", VIEW_BROWSE, 3, 0, 'j', VIEW_BROWSE, 4, 0},
        {"j on the last child", VIEW_BROWSE, 29, 9, 'j', VIEW_BROWSE, 29, 9},
        {"G from the top", VIEW_BROWSE, 0, 0, 'G', VIEW_BROWSE, 29, 9},
        {"End from the top", VIEW_BROWSE, 0, 0, QD_KEY_END, VIEW_BROWSE, 29, 9},
        {"k back above scroll", VIEW_BROWSE, 9, 9, 'k', VIEW_BROWSE, 8, 8},
        {"k on the first child", VIEW_BROWSE, 0, 0, 'k', VIEW_BROWSE, 0, 0},
        {"g", VIEW_BROWSE, 25, 5, 'g', VIEW_BROWSE, 0, 0},
        {"Home", VIEW_BROWSE, 25, 5, QD_KEY_HOME, VIEW_BROWSE, 0, 0},
        {"PgDn from the top", VIEW_BROWSE, 0, 0, QD_KEY_PAGE_DOWN, VIEW_BROWSE, 21, 9},
        {"PgDn at the end", VIEW_BROWSE, 29, 9, QD_KEY_PAGE_DOWN, VIEW_BROWSE, 29, 9},
        {"PgUp from the end", VIEW_BROWSE, 29, 9, QD_KEY_PAGE_UP, VIEW_BROWSE, 8, 0},
        {"PgUp at the top", VIEW_BROWSE, 0, 0, QD_KEY_PAGE_UP, VIEW_BROWSE, 0, 0},
        {"t", VIEW_BROWSE, 25, 5, 't', VIEW_TOP_FILES, 0, 0},
        {"e", VIEW_TOP_FILES, 3, 2, 'e', VIEW_EXTENSIONS, 0, 0},
        {"r", VIEW_EXTENSIONS, 3, 2, 'r', VIEW_BROWSE, 0, 0},
        {"j in a titled view", VIEW_TOP_FILES, 3, 0, 'j', VIEW_TOP_FILES, 4, 0},
        {"j scrolls a titled view", VIEW_TOP_FILES, 19, 0, 'j', VIEW_TOP_FILES, 20, 1},
        {"k in a titled view", VIEW_TOP_FILES, 3, 3, 'k', VIEW_TOP_FILES, 2, 2},
        {"G in a titled view counts its rows", VIEW_EXTENSIONS, 0, 0, 'G', VIEW_EXTENSIONS, 29, 10},
        {"enter in a titled view", VIEW_TOP_FILES, 0, 0, '\r', VIEW_TOP_FILES, 0, 0},
        {"0x08 does nothing", VIEW_BROWSE, 4, 0, 0x08, VIEW_BROWSE, 4, 0},
        {"an unknown sequence does nothing", VIEW_BROWSE, 4, 0, QD_KEY_IGNORED, VIEW_BROWSE, 4, 0},
    };
    Tree t("r");
    for (int i = 0; i < 30; i++) t.file("f" + std::to_string(i) + ".x" + std::to_string(i), 1 + i);
    t.finish();
    for (const KeyCase& c : cases) {
        tui_state s = t.state();
        s.view = c.view;
        s.selected = c.selected;
        s.scroll = c.scroll;
        qd_tui_apply_key(&s, c.key);
        EXPECT_EQ(s.view, c.want_view) << c.what;
        EXPECT_EQ(s.selected, c.want_selected) << c.what;
        EXPECT_EQ(s.scroll, c.want_scroll) << c.what;
        EXPECT_EQ(s.running, 1) << c.what;
        EXPECT_EQ(s.current, t.result->root) << c.what;
        qd_tui_release(&s);
    }
    for (int key : {static_cast<int>('q'), static_cast<int>(QD_KEY_CTRL_C), static_cast<int>(QD_KEY_ESCAPE)}) {
        tui_state s = t.state();
        qd_tui_apply_key(&s, key);
        EXPECT_EQ(s.running, 0) << key;
        qd_tui_release(&s);
    }
}

TEST(TuiKeys, DescendAndGoUpKeepsThePlace) {
    Tree t("r");
    std::vector<qd_entry*> dirs;
    for (int i = 0; i < 30; i++) {
        qd_entry* d = t.dir("d" + std::to_string(100 + i));
        t.add(d, "inner", false, 1000 - i);
        dirs.push_back(d);
    }
    qd_entry* empty = t.dir("empty");
    t.file("file", 5);
    t.finish();
    tui_state s = t.state();
    qd_tui_sort(&s);                // d100 .. d129, file, empty
    for (int32_t sel : {30, 40}) {  // a file, past the end
        s.selected = sel;
        qd_tui_apply_key(&s, '\n');
        EXPECT_EQ(s.current, t.result->root) << sel;
    }
    // An empty directory opens: an empty list, nothing highlighted.
    s.selected = 31;
    qd_tui_apply_key(&s, '\n');
    EXPECT_EQ(s.current, empty);
    EXPECT_EQ(qd_lists_row_count(&s), 0);
    EXPECT_EQ(qd_lists_highlighted(&s), nullptr);
    qd_tui_apply_key(&s, 'h');
    EXPECT_EQ(s.current, t.result->root);
    EXPECT_EQ(s.selected, 31);
    s.selected = 25;
    s.scroll = 5;
    qd_tui_apply_key(&s, 'l');
    EXPECT_EQ(s.current, dirs[25]);
    EXPECT_EQ(s.selected, 0);
    qd_tui_apply_key(&s, 0x7F);
    EXPECT_EQ(s.current, t.result->root);
    EXPECT_EQ(s.selected, 25);
    EXPECT_EQ(s.scroll, 5);  // the directory just left is the last row on screen
    qd_tui_apply_key(&s, 'h');
    EXPECT_EQ(s.current, t.result->root);
    qd_tui_release(&s);
}

// s, n and C order by size, name and items; the same key again reverses; a
// measure change re-sorts by the new measure; the highlight stays on its entry.
TEST(TuiKeys, SortingAndMeasures) {
    Tree t("r");
    t.file("b-sparse", 9000, 0);  // large apparent size, no disk usage
    t.file("a-small", 10, 4096);
    t.file("c-big", 5000, 8192);
    qd_entry* d = t.dir("d-many");
    for (int i = 0; i < 5; i++) t.add(d, "x" + std::to_string(i), false, 1, 0);
    t.finish();
    tui_state s = t.state();
    qd_tui_sort(&s);
    auto order = [&] {
        std::string names;
        for (qd_entry* c = t.result->root->first_child; c; c = c->next_sibling) names += t.name_of(c) + " ";
        return names;
    };
    struct {
        int key;
        const char* order;
    } steps[] = {
        {0, "c-big a-small b-sparse d-many "},   {'s', "d-many b-sparse a-small c-big "},
        {'n', "a-small b-sparse c-big d-many "}, {'n', "d-many c-big b-sparse a-small "},
        {'C', "d-many a-small b-sparse c-big "}, {'s', "c-big a-small b-sparse d-many "},
        {'a', "b-sparse c-big a-small d-many "}, {'a', "c-big a-small b-sparse d-many "},
    };
    for (const auto& step : steps) {
        if (step.key) qd_tui_apply_key(&s, step.key);
        EXPECT_EQ(order(), step.order) << static_cast<char>(step.key);
    }
    EXPECT_EQ(s.measure, QD_MEASURE_DISK);
    s.selected = 2;  // b-sparse
    qd_tui_apply_key(&s, 'a');
    EXPECT_EQ(s.measure, QD_MEASURE_APPARENT);
    EXPECT_EQ(s.selected, 0);   // b-sparse is now first
    qd_tui_apply_key(&s, 'D');  // no comparison: a message, no change
    EXPECT_NE(std::string(s.message).find("comparison"), std::string::npos);
    qd_tui_release(&s);
}

// Keys read from a pipe: arrows, pages, Home and End become their keys,
// other sequences are ignored, bytes of 0x80 and above are skipped, and the
// end of input quits.
TEST(TuiKeys, ReadsKeysAndSequences) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char input[] =
        "j\033[A\033[B\033[C\033[D\xc3\xa9x\033[5~\033[6~\033[H\033[F\033[1~\033[4~\033OH\033OF"
        "\033[15~\033OQ\033[1;5Cz\003\032";
    ASSERT_EQ(write(fds[1], input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
    close(fds[1]);
    qd_tui_set_input(fds[0]);
    std::vector<int> keys;
    for (int i = 0; i < 24; i++) keys.push_back(qd_tui_read_key());
    qd_tui_set_input(-1);
    close(fds[0]);
    std::vector<int> want = {'j',
                             'k',
                             'j',
                             'l',
                             'h',
                             QD_KEY_IGNORED,
                             QD_KEY_IGNORED,
                             'x',
                             QD_KEY_PAGE_UP,
                             QD_KEY_PAGE_DOWN,
                             QD_KEY_HOME,
                             QD_KEY_END,
                             QD_KEY_HOME,
                             QD_KEY_END,
                             QD_KEY_HOME,
                             QD_KEY_END,
                             QD_KEY_IGNORED,
                             QD_KEY_IGNORED,
                             'l',
                             'z',
                             QD_KEY_CTRL_C,
                             QD_KEY_CTRL_Z,
                             QD_KEY_CTRL_C,
                             QD_KEY_CTRL_C};
    EXPECT_EQ(keys, want);
}

// A lone Escape is a key of its own once nothing follows it, and the key
// typed after it is not swallowed.
TEST(TuiKeys, LoneEscape) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "\033", 1), 1);
    qd_tui_set_input(fds[0]);
    EXPECT_EQ(qd_tui_read_key(), QD_KEY_ESCAPE);
    ASSERT_EQ(write(fds[1], "q", 1), 1);
    EXPECT_EQ(qd_tui_read_key(), 'q');
    close(fds[1]);
    EXPECT_EQ(qd_tui_read_key(), QD_KEY_CTRL_C);  // the end of input
    qd_tui_set_input(-1);
    close(fds[0]);
}

std::string run_with_keys(qd_scan_result* result, const std::string& keys, const qd_tui_options* options = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(fds[1]);
    qd_tui_set_input(fds[0]);
    std::string out = capture([&] { qd_tui_run_with(result, options); });
    qd_tui_set_input(-1);
    close(fds[0]);
    return out;
}

const std::string ENTER_SCREEN = "\033[?1049h\033[?25l\033[2J";
const std::string LEAVE_SCREEN = "\033[?25h\033[?1049l";
const std::string FRAME_END = "\033[K\033[J";

TEST(TuiRun, DrawsAFramePerKeyOnTheAlternateScreen) {
    Tree t("r");
    t.file("small", 1);
    t.file("big", 100);
    t.finish();
    std::string out = run_with_keys(t.result, "jq");
    ASSERT_EQ(out.rfind(ENTER_SCREEN + "\033[H", 0), 0u);
    EXPECT_EQ(count(out, FOOTER), 3u);  // the first frame, after j, after q
    EXPECT_EQ(out.substr(out.size() - LEAVE_SCREEN.size()), LEAVE_SCREEN);
    // The tree was ordered: "big" is the first row, and j highlighted "small".
    std::string last = out.substr(out.rfind("\033[H\033[H"));
    EXPECT_LT(last.find("big"), last.find("small"));
    EXPECT_NE(last.find("\033[7m      small"), std::string::npos);
}

// A key input that ends (no terminal left) quits instead of spinning.
TEST(TuiRun, EndOfInputQuits) {
    Tree t("r");
    t.file("a", 1);
    t.finish();
    std::string out = run_with_keys(t.result, "jjj");
    EXPECT_EQ(count(out, FOOTER), 5u);  // first frame, three keys, the end of input
    EXPECT_EQ(out.substr(out.size() - LEAVE_SCREEN.size()), LEAVE_SCREEN);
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

// Without options, and with a reason for being read-only, d and R only say so.
TEST(TuiRun, DeleteAndRefreshOff) {
    Tree t("r");
    t.file("a", 1);
    t.finish();
    qd_tui_options ro = {
        QD_MEASURE_DISK, "Deleting and refreshing are off (--read-only)", nullptr, nullptr, false, false};
    std::string out = run_with_keys(t.result, "dyq", &ro);
    EXPECT_NE(out.find(" Deleting and refreshing are off (--read-only)"), std::string::npos);
    EXPECT_EQ(out.find("Delete a"), std::string::npos);
    EXPECT_EQ(t.result->root->first_child->name_len, 1);
    out = run_with_keys(t.result, "Rq", &ro);
    EXPECT_NE(out.find(" Deleting and refreshing are off (--read-only)"), std::string::npos);
    out = run_with_keys(t.result, "Rq");
    EXPECT_NE(out.find(" Refresh is not available here"), std::string::npos);
    // The question names the entry, its disk usage and its items; "n" keeps it.
    qd_tui_options rw = {QD_MEASURE_DISK, nullptr, nullptr, nullptr, false, false};
    out = run_with_keys(t.result, "dnq", &rw);
    EXPECT_NE(out.find(" Delete a: 1 B of disk usage, 1 item? y: delete, t: trash, any other key: keep"),
              std::string::npos);
    EXPECT_NE(out.find(" Nothing deleted"), std::string::npos);
    EXPECT_NE(t.result->root->first_child, nullptr);
}

// Reads from the pty's master side until `text` has arrived (or 10 s pass).
std::string read_until(int fd, const std::string& text, std::string& seen, size_t times = 1) {
    for (int i = 0; i < 1000 && count(seen, text) < times; i++) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

// On a real terminal: raw mode while the browser runs, the window size taken
// from the output's terminal, a redraw when the window changes without any
// key, one write per frame, and the attributes put back at the end.
TEST(TuiRun, RawModeResizeAndOneWritePerFrame) {
    Tree t("r");
    for (int i = 0; i < 40; i++) t.file("file" + std::to_string(i), 1 + i);
    t.finish();
    int master = -1, slave = -1;
    struct winsize ws = {};
    ws.ws_row = 10;
    ws.ws_col = 70;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    FILE* out = fdopen(dup(slave), "w");
    g_writes = 0;
    g_watched_fd = fileno(out);
    qd_tui_set_output(out);
    qd_tui_set_input(slave);
    std::thread runner([&] { qd_tui_run(t.result); });
    std::string seen;
    read_until(master, FRAME_END, seen);
    struct termios during;
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | IEXTEN | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & (BRKINT | ICRNL | INPCK | ISTRIP | IXON), 0u);
    EXPECT_EQ(during.c_oflag, before.c_oflag);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    // A larger window: redrawn at its new size before any key.
    ws.ws_row = 20;
    ws.ws_col = 100;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
    // To the browser's own thread, as the kernel would pick the one thread
    // of a program that does not block the signal.
    pthread_kill(runner.native_handle(), SIGWINCH);
    read_until(master, FRAME_END, seen, 2);
    ASSERT_EQ(write(master, "jj", 2), 2);
    read_until(master, FRAME_END, seen, 4);
    ASSERT_EQ(write(master, "q", 1), 1);
    runner.join();
    read_until(master, LEAVE_SCREEN, seen);
    g_watched_fd = -1;
    qd_tui_set_output(nullptr);
    qd_tui_set_input(-1);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    size_t frames = count(seen, FRAME_END);
    EXPECT_EQ(frames, 5u);  // first, resize, j, j, q
    // Entering and leaving the screen are one write each; every frame one more.
    EXPECT_EQ(g_writes.load(), static_cast<int>(frames) + 2);
    // 10 rows: the header and 7 body lines end in a line feed (a carriage
    // return added by the terminal's output processing), then the footer.
    std::string first = seen.substr(0, seen.find(FRAME_END));
    EXPECT_EQ(first.rfind(ENTER_SCREEN + "\033[H", 0), 0u);
    EXPECT_EQ(count(first, "\r\n"), 8u);
    std::string head = " QUINDARO-DISK  r  820 B  40 files  disk usage  0.0s ";
    EXPECT_NE(first.find(head + std::string(70 - head.size(), ' ') + "\033[0m\r\n"), std::string::npos);
    std::string second = seen.substr(seen.find(FRAME_END) + FRAME_END.size());
    second = second.substr(0, second.find(FRAME_END));
    EXPECT_EQ(count(second, "\r\n"), 18u);
    EXPECT_NE(second.find(head + std::string(100 - head.size(), ' ') + "\033[0m\r\n"), std::string::npos);
    fclose(out);
    close(slave);
    close(master);
}

}  // namespace

namespace {

// The help screen, the footer, the README's key table and the manual page's
// key list all follow the one key table: the same rows in the same order,
// named alike; no key code answers to two rows.
std::vector<std::string> readme_key_cells(const std::string& readme) {
    std::vector<std::string> cells;
    size_t at = readme.find("\n| Key |");
    if (at == std::string::npos) return cells;
    at = readme.find('\n', readme.find('\n', at + 1) + 1);  // past the header and the rule
    while (at != std::string::npos && at + 1 < readme.size() && readme[at + 1] == '|') {
        size_t end = readme.find('|', at + 2);
        std::string cell = readme.substr(at + 2, end - at - 2);
        cells.push_back(
            cell.substr(cell.find_first_not_of(' '), cell.find_last_not_of(' ') - cell.find_first_not_of(' ') + 1));
        at = readme.find('\n', at + 1);
    }
    return cells;
}

std::vector<std::string> man_key_items(const std::string& man) {
    std::vector<std::string> items;
    size_t at = man.find(".SH BROWSER KEYS");
    size_t end = man.find("\n.PP", at);
    for (at = man.find("\n.TP\n", at); at != std::string::npos && at < end; at = man.find("\n.TP\n", at + 1)) {
        size_t line = at + 5;
        items.push_back(man.substr(line, man.find('\n', line) - line));
    }
    return items;
}

// "g, Home / G, End" as a manual page names it: keys bold, separators roman.
std::string man_form(const std::string& label) {
    std::vector<std::string> parts;  // key, separator, key, ...
    size_t from = 0;
    for (;;) {
        size_t comma = label.find(", ", from), slash = label.find(" / ", from);
        size_t cut = std::min(comma, slash);
        parts.push_back(label.substr(from, cut - from));
        if (cut == std::string::npos) break;
        parts.push_back(cut == comma ? ", " : " / ");
        from = cut + (cut == comma ? 2 : 3);
    }
    std::string text = parts.size() == 1 ? ".B" : ".BR";
    for (size_t i = 0; i < parts.size(); i++) {
        std::string part;
        for (char c : parts[i]) part += c == '-' ? std::string("\\-") : std::string(1, c);
        text += i % 2 ? " \"" + part + "\"" : " " + part;
    }
    return text;
}

TEST(TuiDocs, KeysFollowTheKeyTable) {
    int32_t n = 0;
    const qd_key_binding* keys = qd_keys_table(&n);
    ASSERT_GT(n, 0);
    std::string readme = qdt_read(std::string(QD_SOURCE_DIR) + "/README.md");
    std::string man = qdt_read(std::string(QD_SOURCE_DIR) + "/docs/quindaro-disk.1");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(man.empty());
    std::vector<std::string> cells = readme_key_cells(readme), items = man_key_items(man);
    ASSERT_EQ(cells.size(), static_cast<size_t>(n));
    ASSERT_EQ(items.size(), static_cast<size_t>(n));
    Tree t("r");
    t.file("a", 1);
    t.finish();
    tui_state s = t.state(120, 40);
    qd_tui_apply_key(&s, '?');
    std::string help = frame(s);
    qd_tui_release(&s);
    std::string footer;
    for (int32_t i = 0; i < n; i++) {
        EXPECT_EQ(cells[i], keys[i].label) << i;
        EXPECT_EQ(items[i], man_form(keys[i].label)) << i;
        char line[256];
        qd_keys_help_line(i, line, sizeof line);
        EXPECT_NE(help.find("  " + std::string(line) + "\033[K\n"), std::string::npos) << line;
        if (keys[i].footer) footer += std::string(footer.empty() ? " " : "  ") + keys[i].footer;
        for (int code : keys[i].codes)
            if (code) {
                EXPECT_EQ(qd_keys_find(code), &keys[i]) << keys[i].label << " " << code;
            }
    }
    EXPECT_EQ(footer, qd_keys_footer());
    EXPECT_EQ(footer, FOOTER_KEYS);
}

}  // namespace

namespace {

// With a comparison: each row's change in the measure shown, new and deleted
// entries marked (a deleted one at size 0 with its old size as the change),
// D orders by change, and the header holds the total change.
TEST(TuiCompare, ChangeColumnMarksAndOrder) {
    Tree old_tree("r"), new_tree("r");
    old_tree.file("grown.bin", 1000);
    old_tree.file("gone.bin", 500);
    old_tree.file("same.txt", 100);
    old_tree.finish();
    new_tree.file("grown.bin", 3000);
    new_tree.file("same.txt", 100);
    new_tree.file("fresh.bin", 700);
    new_tree.finish();
    qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
    ASSERT_NE(cmp, nullptr);
    qd_tui_options options = {QD_MEASURE_DISK, "read-only", nullptr, cmp, false, false};
    tui_state s = new_tree.state(100, 24);
    s.options = &options;
    qd_tui_sort(&s);
    std::vector<std::string> lines = screen_lines(frame(s));
    EXPECT_NE(lines[0].find("  3.7 KB  3 files  disk usage  change +2.1 KB  0.0s "), std::string::npos) << lines[0];
    auto row = [&](const std::string& name) {
        for (const std::string& line : lines)
            if (line.find(" " + name + " ") != std::string::npos) return line;
        return std::string();
    };
    struct {
        const char* name;
        const char* size_and_mark;
        const char* change;
    } cases[] = {
        {"grown.bin", "   2.9 KB  ", "   +2.0 KB"},
        {"fresh.bin", "    700 B +", "    +700 B"},
        {"gone.bin", "      0 B -", "    -500 B"},
        {"same.txt", "    100 B  ", ""},
    };
    for (const auto& c : cases) {
        std::string line = row(c.name);
        ASSERT_FALSE(line.empty()) << c.name;
        EXPECT_EQ(line.rfind(std::string(" ") + c.size_and_mark, 0), 0u) << line;
        std::string tail = line.substr(line.find('%') + 1);
        EXPECT_EQ(tail, *c.change ? std::string(c.change) : std::string(10, ' ')) << line;
    }
    auto order = [&] {
        std::string names;
        for (qd_entry* c = new_tree.result->root->first_child; c; c = c->next_sibling)
            names += new_tree.name_of(c) + " ";
        return names;
    };
    qd_tui_apply_key(&s, 'D');
    EXPECT_EQ(order(), "grown.bin fresh.bin same.txt gone.bin ");
    qd_tui_apply_key(&s, 'D');
    EXPECT_EQ(order(), "gone.bin same.txt fresh.bin grown.bin ");
    // The whole-scan lists hold what is there now: no placeholder of a deleted file.
    qd_tui_apply_key(&s, 't');
    std::string top = frame(s);
    EXPECT_NE(top.find("fresh.bin"), std::string::npos);
    EXPECT_EQ(top.find("gone.bin"), std::string::npos);
    qd_tui_apply_key(&s, 'e');
    EXPECT_NE(frame(s).find(".bin"), std::string::npos);
    qd_tui_release(&s);
    qd_compare_free(cmp);
}

}  // namespace

namespace {

// A tree that holds no directory open on the disk (built by hand, as an
// import is) is never rescanned by its paths: R refuses, whatever their length.
TEST(TuiRun, RefreshRefusesATreeWithoutItsRoot) {
    Tree t("/nowhere");
    qd_entry* d = t.result->root;
    for (int i = 0; i < 20; i++) d = t.add(d, std::string(250, static_cast<char>('a' + i)), true);
    t.add(d, "f", false, 1);
    t.finish();
    qd_scan_options rescan{"/nowhere", 0, false, true};
    qd_tui_options options = {QD_MEASURE_DISK, nullptr, &rescan, nullptr, false, false};
    std::string out = run_with_keys(t.result, std::string(20, '\r') + "Rq", &options);
    EXPECT_NE(out.find(" Cannot rescan: This tree holds no directory open on the disk"), std::string::npos);
}

}  // namespace

namespace {

// A directory of thousands of children is listed through an index of every
// 1024th child: the rows shown and highlighted are right on both sides of
// each step, and after the order changes.
TEST(TuiKeys, HugeDirectoryRowsAcrossIndexSteps) {
    Tree t("r");
    const int n = 5000;
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "f%05d", i);
        t.file(name, 100000 - i);  // f00000 largest: size order equals name order
    }
    t.finish();
    tui_state s = t.state(80, 24);
    qd_tui_sort(&s);
    qd_tui_apply_key(&s, 'g');  // builds the kept lists and the index
    auto first_row = [&] { return screen_lines(frame(s))[1]; };
    for (int scroll : {0, 1, 1023, 1024, 1025, 2047, 2048, 4979}) {
        s.scroll = scroll;
        s.selected = scroll;
        char want[16];
        snprintf(want, sizeof want, "f%05d", scroll);
        EXPECT_NE(first_row().find(want), std::string::npos) << scroll;
    }
    qd_tui_apply_key(&s, 'G');
    EXPECT_EQ(s.selected, n - 1);
    EXPECT_EQ(s.scroll, n - 21);
    EXPECT_NE(frame(s).find("\033[7m \033[37m  92.8 KB\033[0m\033[7m      f04999"), std::string::npos)
        << screen_lines(frame(s))[21];
    qd_tui_apply_key(&s, 's');  // the same key: ascending, the highlight kept on f04999
    EXPECT_EQ(s.selected, 0);
    s.scroll = 1024;
    EXPECT_NE(first_row().find("f03975"), std::string::npos);  // 4999 - 1024
    qd_tui_release(&s);
}

}  // namespace

namespace {

// Every view and overlay of one fixture at three terminal sizes, compared
// byte for byte with the frames kept in tests/unit/frames. QD_UPDATE_FRAMES=1
// writes them afresh (review the difference before keeping it).
TEST(TuiFrame, GoldenFramesOfEveryView) {
    Tree t("/qd-golden-nowhere/scan", 2345.0);
    qd_entry* photos = t.dir("photos");
    t.add(photos, "beach.jpg", false, 3 * MIB, 3 * MIB + 4096);
    t.add(photos, "cliff.JPG", false, 700 * 1024, 704 * 1024);
    qd_entry* deep = t.add(photos, "raw", true);
    t.add(deep, "IMG_0001.cr2", false, 25 * MIB);
    qd_entry* src = t.dir("src");
    t.add(src, "main.cpp", false, 12000, 12288);
    t.add(src, "Makefile", false, 900, 4096);
    t.add(src, ".hidden", false, 10, 4096);
    t.file("notes.txt", 1500, 4096)->marks = QD_MARK_HARD_LINK;
    t.file("big.iso", 2 * GIB, 2 * GIB);
    t.file("\xE6\x97\xA5\xE6\x9C\xAC.txt", 300, 4096);
    t.add(t.result->root, "empty", true);
    t.finish();
    // Known times, shown in UTC: photos' newest is its raw file's.
    setenv("TZ", "UTC", 1);
    tzset();
    int64_t when = 1700000000;  // 2023-11-14 22:13:20
    for (qd_entry* e = t.result->root; e; e = qd_tree_next(t.result->root, e)) e->mtime = when -= 86400;
    deep->first_child->mtime = 1700000000;  // IMG_0001.cr2, the newest
    qd_tui_options plain = {QD_MEASURE_DISK, nullptr, nullptr, nullptr, true, false};
    qd_tui_options si = {QD_MEASURE_DISK, nullptr, nullptr, nullptr, false, true};
    struct {
        const char* name;
        int keys[4];
        const qd_tui_options* options;
    } views[] = {
        {"browse", {0}, nullptr},
        {"browse_inside", {'j', '\r', 0}, nullptr},
        {"top", {'t', 'j', 0}, nullptr},
        {"extensions", {'e', 0}, nullptr},
        {"help", {'?', 0}, nullptr},
        {"info", {'j', 'j', 'i', 0}, nullptr},
        {"apparent_by_name", {'a', 'n', 0}, nullptr},
        {"count_by_items", {'c', 'C', 0}, nullptr},
        {"time_by_time", {'m', 'M', 0}, nullptr},
        {"hidden_search", {'.', '/', 'p', '\r'}, nullptr},
        {"no_colour", {0}, &plain},
        {"no_colour_top", {'t', 0}, &plain},
        {"si", {0}, &si},
        {"si_info", {'i', 0}, &si},
    };
    const bool update = getenv("QD_UPDATE_FRAMES") != nullptr;
    for (auto [cols, rows] : {std::pair{120, 35}, std::pair{80, 24}, std::pair{40, 15}}) {
        for (const auto& v : views) {
            tui_state s = t.state(cols, rows);
            s.options = v.options;
            qd_tui_sort(&s);
            for (int k = 0; k < 4 && v.keys[k]; k++) qd_tui_apply_key(&s, v.keys[k]);
            std::string f = frame(s);
            qd_tui_release(&s);
            std::string path = std::string(QD_SOURCE_DIR) + "/tests/unit/frames/" + v.name + "_" +
                               std::to_string(cols) + "x" + std::to_string(rows) + ".txt";
            if (update) {
                FILE* out = fopen(path.c_str(), "w");
                ASSERT_NE(out, nullptr) << path;
                fwrite(f.data(), 1, f.size(), out);
                fclose(out);
                continue;
            }
            EXPECT_EQ(f, qdt_read(path)) << path;
        }
    }
}

}  // namespace

namespace {

std::string header_line(const tui_state& s) { return screen_lines(frame(s))[0]; }

// `c` shows the items below each directory (a file's cell blank); the header
// names an order other than the usual one with its arrow.
TEST(TuiColumns, CountColumnAndSortIndicator) {
    Tree t("r");
    qd_entry* many = t.dir("many");
    for (int i = 0; i < 3; i++) t.add(many, "f" + std::to_string(i), false, 10);
    qd_entry* few = t.dir("few");
    t.add(t.add(few, "sub", true), "deep", false, 5000);
    t.file("file", 100);
    t.finish();
    tui_state s = t.state(80, 24);
    qd_tui_sort(&s);
    EXPECT_EQ(header_line(s).find(" by "), std::string::npos);
    qd_tui_apply_key(&s, 'c');
    std::vector<std::string> lines = screen_lines(frame(s));
    EXPECT_EQ(lines[1].rfind("    4.9 KB        2   " + DIR_ICON + " few ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("     100 B" + std::string(15, ' ') + "file ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("      30 B        3   " + DIR_ICON + " many ", 0), 0u) << lines[3];
    for (int32_t cols : {30, 40, 60, 80, 120}) {
        tui_state w = t.state(cols, 24);
        w.show_count = true;
        for (const std::string& line : screen_lines(frame(w))) EXPECT_LT(cols_of(line), cols + 1) << line;
    }
    struct {
        int key;
        const char* order;
        const char* header;
    } cases[] = {
        {'C', "many few file ", "  by items \xE2\x96\xBC  "},
        {'C', "file few many ", "  by items \xE2\x96\xB2  "},
        {'n', "few file many ", "  by name \xE2\x96\xB2  "},
        {'n', "many file few ", "  by name \xE2\x96\xBC  "},
        {'s', "few file many ", ""},
        {'s', "many file few ", "  by size \xE2\x96\xB2  "},
    };
    for (const auto& c : cases) {
        qd_tui_apply_key(&s, c.key);
        std::string order;
        for (qd_entry* e = t.result->root->first_child; e; e = e->next_sibling) order += t.name_of(e) + " ";
        EXPECT_EQ(order, c.order) << c.key;
        std::string head = header_line(s);
        if (*c.header) {
            EXPECT_NE(head.find(c.header), std::string::npos) << head;
        } else {
            EXPECT_EQ(head.find(" by "), std::string::npos) << head;
        }
    }
    qd_tui_release(&s);
}

// `.` leaves out names starting with "." from the list and the largest
// files (also files below a hidden directory); every size still counts them.
TEST(TuiColumns, HiddenNamesToggle) {
    Tree t("r");
    qd_entry* git = t.dir(".git");
    t.add(git, "pack", false, 9000);
    t.file(".env", 50);
    t.file("visible", 10);
    t.finish();
    tui_state s = t.state(80, 24);
    qd_tui_sort(&s);
    std::string all = frame(s);
    qd_tui_apply_key(&s, '.');
    std::string f = frame(s);
    EXPECT_EQ(f.find(".git"), std::string::npos);
    EXPECT_EQ(f.find(".env"), std::string::npos);
    EXPECT_NE(f.find("visible"), std::string::npos);
    EXPECT_NE(header_line(s).find("  8.8 KB  dot-files hidden  3 files  disk usage  "), std::string::npos)
        << header_line(s);
    EXPECT_NE(f.find("\033[7m \033[37m     10 B"), std::string::npos);  // the one row shown, highlighted
    qd_tui_apply_key(&s, 'G');
    EXPECT_EQ(s.selected, 0);
    qd_tui_apply_key(&s, 't');
    f = frame(s);
    EXPECT_NE(f.find(" Top 1 largest files:"), std::string::npos);
    EXPECT_EQ(f.find("pack"), std::string::npos);
    qd_tui_apply_key(&s, '.');
    EXPECT_NE(frame(s).find(" Top 3 largest files:"), std::string::npos);
    qd_tui_apply_key(&s, 'r');
    EXPECT_EQ(screen_lines(frame(s)), screen_lines(all));
    qd_tui_release(&s);
}

void type(tui_state* s, const std::string& text) {
    for (unsigned char c : text) qd_tui_apply_key(s, c < 0x80 ? c : QD_KEY_TEXT_BYTE + c);
}

std::string names_listed(const tui_state& s) {
    std::string names;
    for (qd_entry* e = qd_lists_child_at(&s, s.current, 0); e; e = qd_lists_next_shown(&s, e))
        names += std::string(qd_tree_get_name(e, s.result->name_arena)) + " ";
    return names;
}

// `/` filters the list by the text typed: case-insensitive unless the text
// has a capital (in any script), Enter keeps it, Esc drops it, Backspace
// takes back one whole character; the largest files filter the same way.
TEST(TuiSearch, FiltersNamesAsTyped) {
    Tree t("r");
    const char* names[] = {"Report.pdf",
                           "report-old.txt",
                           "\xC3\x9C"
                           "bersicht-Stra\xC3\x9F"
                           "e.txt",
                           "\xC3\xBC"
                           "ber.txt",
                           "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
                           "other"};
    uint64_t size = 600;
    for (const char* n : names) t.file(n, size -= 50);
    t.finish();
    tui_state s = t.state(100, 24);
    qd_tui_sort(&s);
    struct {
        std::string typed;
        const char* listed;
    } cases[] = {
        {"rep", "Report.pdf report-old.txt "},
        {"Rep", "Report.pdf "},
        {"\xC3\xBC"
         "ber",
         "\xC3\x9C"
         "bersicht-Stra\xC3\x9F"
         "e.txt \xC3\xBC"
         "ber.txt "},
        {"\xC3\x9C"
         "ber",
         "\xC3\x9C"
         "bersicht-Stra\xC3\x9F"
         "e.txt "},
        {"\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt "},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        qd_tui_apply_key(&s, '/');
        ASSERT_TRUE(s.searching);
        type(&s, c.typed);
        EXPECT_EQ(names_listed(s), c.listed) << c.typed;
        std::string footer = screen_lines(frame(s))[22];
        EXPECT_NE(footer.find(" Search: " + c.typed), std::string::npos) << footer;
        qd_tui_apply_key(&s, '\r');
        EXPECT_FALSE(s.searching);
        EXPECT_EQ(names_listed(s), c.listed) << c.typed;
        EXPECT_NE(header_line(s).find("  filter \"" + c.typed + "\"  "), std::string::npos) << header_line(s);
        qd_tui_apply_key(&s, '/');
        qd_tui_apply_key(&s, QD_KEY_ESCAPE);
        EXPECT_FALSE(s.searching);
        EXPECT_EQ(s.running, 1);
        EXPECT_EQ(s.search[0], '\0');
        EXPECT_EQ(header_line(s).find("filter"), std::string::npos);
    }
    // Backspace over a two-byte character, then over ASCII.
    qd_tui_apply_key(&s, '/');
    type(&s, "r\xC3\xBC");
    EXPECT_EQ(names_listed(s), "");
    qd_tui_apply_key(&s, 0x7F);
    EXPECT_STREQ(s.search, "r");
    type(&s, "e");
    qd_tui_apply_key(&s, '\r');
    // The largest files: by file name, the title counting those listed.
    qd_tui_apply_key(&s, 't');
    std::string top = frame(s);
    EXPECT_NE(top.find(" Top 2 largest files:"), std::string::npos);
    EXPECT_EQ(top.find("other"), std::string::npos);
    qd_tui_apply_key(&s, '/');
    qd_tui_apply_key(&s, 0x7F);
    qd_tui_apply_key(&s, 0x7F);
    type(&s, "OTHER");
    EXPECT_NE(frame(s).find(" Top 0 largest files:"), std::string::npos);
    qd_tui_apply_key(&s, QD_KEY_ESCAPE);
    EXPECT_NE(frame(s).find(" Top 6 largest files:"), std::string::npos);
    qd_tui_apply_key(&s, 'e');
    qd_tui_apply_key(&s, '/');
    EXPECT_FALSE(s.searching);
    qd_tui_release(&s);
}

// The help and the information scroll at 15 rows to their last line and no
// further, and wrap long lines instead of cutting them.
TEST(TuiPages, ScrollToTheLastLineAndWrap) {
    Tree t("/a/rather/long/root/path/for/a/narrow/window");
    t.file("file-with-a-long-name.txt", 1234567);
    t.finish();
    int32_t n = 0;
    const qd_key_binding* keys = qd_keys_table(&n);
    tui_state s = t.state(40, 15);
    qd_tui_apply_key(&s, '?');
    std::string first = frame(s);
    EXPECT_NE(first.find("  j, Down           next row"), std::string::npos);
    EXPECT_EQ(first.find(keys[n - 1].help), std::string::npos);
    EXPECT_NE(screen_lines(first)[13].find("j/k, PgDn/PgUp: scroll"), std::string::npos);
    for (int i = 0; i < 100; i++) {
        qd_tui_apply_key(&s, 'j');
        qd_pages_keep_in_page(&s);
    }
    std::vector<std::string> lines = screen_lines(frame(s));
    EXPECT_EQ(lines[12], "  q, Esc, Ctrl-C    quit");
    int32_t last = s.overlay_scroll;
    qd_tui_apply_key(&s, 'k');
    EXPECT_EQ(s.overlay_scroll, last - 1);
    for (int i = 0; i < 5; i++) qd_tui_apply_key(&s, QD_KEY_PAGE_UP);
    EXPECT_EQ(s.overlay_scroll, 0);
    qd_tui_apply_key(&s, QD_KEY_PAGE_DOWN);
    EXPECT_EQ(s.overlay_scroll, 11);
    qd_tui_apply_key(&s, 'x');
    EXPECT_EQ(s.overlay, QD_TUI_OVERLAY_NONE);
    // Every word of every help line is on the screen somewhere while scrolling.
    qd_tui_apply_key(&s, '?');
    std::string seen;
    for (int i = 0; i < 40; i++, qd_tui_apply_key(&s, 'j'), qd_pages_keep_in_page(&s)) seen += frame(s);
    for (int32_t i = 0; i < n; i++) {
        std::string help = keys[i].help;
        for (size_t at = 0, end; at < help.size(); at = end + 1) {
            end = help.find(' ', at);
            if (end == std::string::npos) end = help.size();
            EXPECT_NE(seen.find(help.substr(at, end - at)), std::string::npos) << help;
        }
    }
    qd_tui_apply_key(&s, 'x');
    // The information: the path and the sizes whole, over more lines.
    qd_tui_apply_key(&s, 'i');
    lines = screen_lines(frame(s));
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LT(cols_of(line), 41) << line;
        joined += line.substr(line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' '));
    }
    EXPECT_NE(joined.find("/a/rather/long/root/path/for/a/narrow/window/file-with-a-long-name.txt"), std::string::npos)
        << joined;
    EXPECT_NE(joined.find("1.2 MB (1234567bytes)"), std::string::npos) << joined;
    qd_tui_release(&s);
}

}  // namespace

namespace {

// How long ago a scan was made, in the largest whole unit.
TEST(TuiSource, Ages) {
    struct {
        int64_t then, now;
        const char* text;
    } cases[] = {
        {0, 1000, ""},
        {2000, 1000, ""},
        {1000, 1059, "just now"},
        {1000, 1060, "1 minute ago"},
        {0 + 1, 3601, "1 hour ago"},
        {1, 7201, "2 hours ago"},
        {1, 86401, "1 day ago"},
        {1, 3 * 86400 + 7000, "3 days ago"},
    };
    for (const auto& c : cases) {
        char out[QD_TIMES_TEXT];
        qd_times_age(c.then, c.now, out);
        EXPECT_STREQ(out, c.text) << c.then << " " << c.now;
    }
}

// An imported scan's header names its file and when it was made; a
// comparison names the old file too; the root's information says which
// program wrote the export and when. A scan of the disk keeps its header.
TEST(TuiSource, HeaderAndInformationOfAnImport) {
    const char* saved_tz = getenv("TZ");
    std::string tz = saved_tz ? saved_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    Tree t("/srv");
    t.file("a", 100, 4096);
    t.finish();
    constexpr int64_t NOW = 1798170000;  // 2026-12-25 03:40 UTC
    qd_import_info info = {};
    info.timestamp = NOW - 3 * 86400 - 600;
    info.has_timestamp = true;
    snprintf(info.progname, sizeof info.progname, "ncdu");
    snprintf(info.progver, sizeof info.progver, "2.3");
    qd_tui_options o = {};
    o.source_name = "web1.json";
    o.source = &info;
    o.now = NOW;
    tui_state s = t.state(120, 35);
    qd_tui_sort(&s);
    std::string plain = header_line(s);
    s.options = &o;
    std::string tail = "  from web1.json  scanned 3 days ago, 2026-12-22 03:30";
    std::string head = header_line(s);
    EXPECT_NE(head.find("  0.0s" + tail + " "), std::string::npos) << head;
    EXPECT_EQ(cols_of(head), 120);
    // The header before the source is the ordinary one, its path making room.
    EXPECT_EQ(head.rfind(" QUINDARO-DISK  /srv  4.0 KB  1 files  disk usage  0.0s" + tail, 0), 0u) << head;
    EXPECT_EQ(plain.rfind(" QUINDARO-DISK  /srv  4.0 KB  1 files  disk usage  0.0s ", 0), 0u) << plain;

    struct {
        const char* name;
        bool dated;
        const char* compared;
        const char* want;
    } cases[] = {
        {"-", true, nullptr, "  from standard input  scanned 3 days ago, 2026-12-22 03:30 "},
        {"web1.json", false, nullptr, "  0.0s  from web1.json "},
        {"\x1b[2J.json", false, nullptr, "  from ?[2J.json "},
        {"/srv/exports/web1.json", false, nullptr, "  0.0s  from web1.json "},
        {"/srv/a-very-long-name-of-an-export-file.json", false, nullptr,
         "  from \xE2\x80\xA6"
         "ong-name-of-an-export-file.json "},
        {"new.json", false, "old.json", "  from new.json  vs old.json  scanned 3 days ago, 2026-12-22 03:30 "},
    };
    for (const auto& c : cases) {
        qd_import_info undated = {};
        qd_tui_options co = {};
        co.source_name = c.name;
        co.source = c.dated ? &info : &undated;
        co.compared_name = c.compared;
        co.compared = c.compared ? &info : nullptr;
        co.now = NOW;
        s.options = &co;
        head = header_line(s);
        EXPECT_NE(head.find(c.want), std::string::npos) << head;
        EXPECT_EQ(cols_of(head), 120) << head;
    }
    // Narrow terminals keep the frame's width; the source is cut first.
    s.options = &o;
    for (int32_t cols : {30, 40, 60, 80}) {
        tui_state w = t.state(cols, 15);
        w.options = &o;
        EXPECT_EQ(cols_of(header_line(w)), cols) << header_line(w);
    }

    // `i` at the top of the tree, and on the root itself.
    qd_tui_apply_key(&s, 'i');
    ASSERT_EQ(s.overlay, QD_TUI_OVERLAY_INFO);
    std::string f = frame(s);
    EXPECT_NE(f.find("Exported by         ncdu 2.3 (web1.json)"), std::string::npos) << f;
    EXPECT_NE(f.find("Exported            2026-12-22 03:30 (3 days ago)"), std::string::npos) << f;
    s.target = t.result->root;
    f = frame(s);
    EXPECT_NE(f.find("Path                /srv"), std::string::npos) << f;
    EXPECT_NE(f.find("Exported by         ncdu 2.3 (web1.json)"), std::string::npos) << f;
    // A scan of the disk says nothing of the kind.
    s.options = nullptr;
    EXPECT_EQ(frame(s).find("Exported"), std::string::npos);
    qd_tui_release(&s);
    if (saved_tz)
        setenv("TZ", tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Merged export files: `i` on any entry below the root says which file it
// came from (standard input for "-"), the longest file name that begins its
// tree's name when one name begins another; the root and a single file say
// nothing of the kind.
TEST(TuiSource, InformationOfMergedFilesNamesTheFile) {
    Tree t("(4 files)");
    qd_entry* web1 = t.dir("web1.json: /srv");
    t.add(web1, "app.log", false, 5000, 8192);
    qd_entry* web2 = t.dir("web2.json: /srv");
    qd_entry* logs = t.add(web2, "logs", true);
    t.add(logs, "app.log", false, 9000, 12288);
    qd_entry* piped = t.dir("standard input: /srv");
    qd_entry* longer = t.dir("a: b.json: /srv");
    t.finish();
    const char* files[] = {"web1.json", "web2.json", "-", "a: b.json"};
    qd_tui_options o = {};
    o.no_colour = true;
    o.source_files = files;
    o.source_file_count = 4;
    tui_state s = t.state(80, 24);
    s.options = &o;
    qd_tui_sort(&s);
    s.selected = 0;  // the largest first, as a run starts
    // web2's tree is the largest: into it, into logs, `i` on the file.
    for (int key : {'\r', '\r', 'i'}) qd_tui_apply_key(&s, key);
    ASSERT_EQ(s.overlay, QD_TUI_OVERLAY_INFO);
    std::string f = frame(s);
    const std::string path = std::string(QD_SOURCE_DIR) + "/tests/unit/frames/info_merged_80x24.txt";
    if (getenv("QD_UPDATE_FRAMES")) {
        FILE* out = fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr) << path;
        fwrite(f.data(), 1, f.size(), out);
        fclose(out);
    } else {
        EXPECT_EQ(f, qdt_read(path)) << path;
    }
    EXPECT_NE(f.find("From                web2.json"), std::string::npos) << f;
    const struct {
        qd_entry* target;
        const char* from;  // null: no such line
    } cases[] = {{web1, "web1.json"},
                 {web1->first_child, "web1.json"},
                 {piped, "standard input"},
                 {longer, "a: b.json"},
                 {t.result->root, nullptr}};
    for (const auto& c : cases) {
        s.target = c.target;
        f = frame(s);
        if (c.from)
            EXPECT_NE(f.find(std::string("From                ") + c.from + "\033[K"), std::string::npos) << f;
        else
            EXPECT_EQ(f.find("From  "), std::string::npos) << f;
    }
    // One file is named in the header and at the root instead.
    o.source_file_count = 1;
    s.target = web1;
    EXPECT_EQ(frame(s).find("From  "), std::string::npos);
    qd_tui_release(&s);
}

}  // namespace

namespace {

// The browser's size labels against the table the treemap page's test reads
// too (tests/units/sizes.txt).
TEST(TuiFormatSize, SameLabelsAsTheTreemapPage) {
    std::string table = qdt_read(std::string(QD_SOURCE_DIR) + "/tests/units/sizes.txt");
    ASSERT_FALSE(table.empty());
    int rows = 0;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? table.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t bar1 = line.find('|'), bar2 = line.find('|', bar1 + 1);
        ASSERT_NE(bar2, std::string::npos) << line;
        uint64_t bytes = strtoull(line.substr(0, bar1).c_str(), nullptr, 10);
        char text[QD_TUI_SIZE_TEXT];
        qd_tui_format_size(bytes, false, text);
        EXPECT_EQ(text, line.substr(bar1 + 1, bar2 - bar1 - 1)) << line;
        qd_tui_format_size(bytes, true, text);
        EXPECT_EQ(text, line.substr(bar2 + 1)) << line;
        rows++;
    }
    EXPECT_GE(rows, 10);
}

}  // namespace
