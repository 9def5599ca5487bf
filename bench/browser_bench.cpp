// Cost of the browser's keys on a large tree: every key of the browse view
// with its redraw, re-sorting the whole tree, entering the largest-files
// and extension views. Frames are drawn into /dev/null, one write each, as
// on a terminal.
//
// Run: build/bench/qd_browser_bench [PATH]
//   without PATH: a synthetic tree of 1,000,000 entries built in memory (the
//   shape of report_bench's: directories of 2 to 60 entries, one in eight a
//   directory, 40 extensions) plus one flat directory of 100,000 files;
//   with PATH: a scan of PATH.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "browser/tui.hpp"
#include "engine/scanner.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"

namespace {

// Fills the flat directory first and then the rest breadth first, until `entries` entries hang
// below the root. The generator has a fixed seed, so runs are timed on the same tree. A failed
// allocation aborts, so the caller never gets null from here.
qd_scan_result* build_tree(int64_t entries) {
    qd_scan_result* result = qd_scan_result_create();
    if (!result) abort();
    std::mt19937_64 rng(20261222);
    static const char* const exts[] = {".txt", ".c",   ".h",      ".cpp",  ".py",   ".so",   ".a",     ".o",
                                       ".png", ".jpg", ".gz",     ".xz",   ".json", ".xml",  ".html",  ".css",
                                       ".js",  ".md",  ".log",    ".conf", ".mo",   ".pyc",  ".svg",   ".ttf",
                                       ".deb", ".zip", ".tar",    ".pdf",  ".mp3",  ".ogg",  ".wav",   ".iso",
                                       ".img", ".db",  ".sqlite", ".rs",   ".go",   ".java", ".class", ""};
    constexpr int ext_count = sizeof exts / sizeof exts[0];
    // Links each new entry under its parent at once; only the root has none. Sizes are left to the
    // caller, which sets them on files alone.
    auto make = [&](qd_entry* parent, const char* name, bool dir) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        if (!e) abort();
        qd_tree_set_name(e, result->name_arena, name, static_cast<int32_t>(strlen(name)));
        e->is_dir = dir ? 1 : 0;
        if (parent) qd_tree_add_child(parent, e);
        return e;
    };
    result->root = make(nullptr, "/synthetic/root", true);
    qd_entry* flat = make(result->root, "flat", true);
    char name[64];
    for (int i = 0; i < 100000; i++) {
        snprintf(name, sizeof name, "flat-%d%s", i, exts[rng() % ext_count]);
        qd_entry* f = make(flat, name, false);
        // The shift is between 8 and 63, which keeps it below the word's 64 bits and spreads the
        // sizes over many magnitudes.
        f->size = rng() >> (rng() % 56 + 8);
        // Rounds up to whole 4096-byte blocks: 1 becomes 4096, 4097 becomes 8192, and 0 stays 0.
        f->disk_usage = (f->size + 4095) / 4096 * 4096;
    }
    std::vector<qd_entry*> open_dirs{result->root};
    // The flat directory and its 100,000 files are already made; the root is not counted.
    int64_t made = 100001;
    size_t next_dir = 0;
    while (made < entries) {
        // Starts over at the root when every directory has had its turn. Without this the index
        // would run past the end if the directories so far got no subdirectory; after a wrap a
        // directory simply gets a second batch.
        if (next_dir == open_dirs.size()) next_dir = 0;
        qd_entry* dir = open_dirs[next_dir++];
        // The remainder is 0 to 58, so a batch has 2 to 60 entries, fewer only when `entries` is
        // reached.
        int children = 2 + static_cast<int>(rng() % 59);
        for (int i = 0; i < children && made < entries; i++, made++) {
            if (rng() % 8 == 0) {
                snprintf(name, sizeof name, "dir-%lld", static_cast<long long>(made));
                open_dirs.push_back(make(dir, name, true));
            } else {
                snprintf(name, sizeof name, "file-%lld%s", static_cast<long long>(made), exts[rng() % ext_count]);
                qd_entry* f = make(dir, name, false);
                f->size = rng() >> (rng() % 56 + 8);
                f->disk_usage = (f->size + 4095) / 4096 * 4096;
            }
        }
    }
    // Must come after the last entry is linked and sized, since it works on the finished tree.
    if (!qd_usage_finish(result)) abort();
    result->scan_time_ms = 1234.0;
    return result;
}

// The clock is monotonic with an arbitrary origin, so only the difference of two readings means
// anything.
double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Sample {
    double median, max;
};

// Runs `fn` `n` times (after one warm-up); the median and the maximum.
template <typename Fn>
Sample measure(int n, Fn fn) {
    // The warm-up round is not timed, but it does change whatever state `fn` captures.
    fn();
    std::vector<double> t;
    for (int i = 0; i < n; i++) {
        double start = now_ms();
        fn();
        t.push_back(now_ms() - start);
    }
    std::sort(t.begin(), t.end());
    // With an even count this is the upper of the two middle values: index 25 of 50. `n` must be
    // at least 1, or there is no element to read.
    return {t[t.size() / 2], t.back()};
}

// The goal is held against the slowest round, not the median: a median of 3 ms with a maximum of
// 12 ms misses a goal of 10.
void report(const char* what, Sample s, double goal) {
    printf("| %-44s | %9.3f | %9.3f | %6.0f | %s |\n", what, s.median, s.max, goal, s.max <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    double start = now_ms();
    qd_scan_result* r = nullptr;
    if (argc > 1) {
        qd_scan_options options{argv[1], 0, false, true};
        r = qd_scanner_scan(&options);
    } else {
        r = build_tree(1000000);
    }
    if (!r || !r->root) {
        fprintf(stderr, "no tree\n");
        return 1;
    }
    FILE* sink = fopen("/dev/null", "w");
    qd_tui_set_output(sink);
    uint64_t entries = r->total_files + r->total_dirs + 1;
    printf("tree: %lu entries (%s), built in %.0f ms\n\n", entries, argc > 1 ? argv[1] : "synthetic", now_ms() - start);
    printf("| %-44s | %9s | %9s | %6s | %s |\n", "action", "median ms", "max ms", "goal", "");
    printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
           std::string(11, '-').c_str(), std::string(8, '-').c_str(), "------");

    // One state serves all the measurements below and is captured by reference, so each starts
    // from what the previous one left unless fields are reset in between.
    tui_state s = {r, r->root, 0, 0, 200, 60, VIEW_BROWSE, 1};
    report("first ordering (by disk usage)", measure(5, [&] { qd_tui_sort(&s); }), 300);
    s.selected = s.scroll = 0;
    // Every browse key with its frame, at the root and in the flat directory.
    const int keys[] = {'j', 'k', QD_KEY_PAGE_DOWN, QD_KEY_PAGE_UP, 'G', 'g', QD_KEY_END, QD_KEY_HOME, 'i', '?'};
    // Runs parallel to `keys`: both are read with the same index, so a key added to one needs its
    // label at the same place in the other.
    const char* names[] = {"j", "k", "PgDn", "PgUp", "G", "g", "End", "Home", "i (and back)", "? (and back)"};
    // Stays null when a scanned PATH has no such child; the loop below then skips it.
    qd_entry* flat = nullptr;
    for (qd_entry* c = r->root->first_child; c; c = c->next_sibling)
        if (strcmp(qd_tree_get_name(c, r->name_arena), "flat") == 0) flat = c;
    for (qd_entry* where : {r->root, flat}) {
        if (!where) continue;
        for (size_t k = 0; k < sizeof keys / sizeof keys[0]; k++) {
            s.current = where;
            // Reset once per key, not per round, so the effects of the 51 presses, warm-up
            // included, add up.
            s.selected = s.scroll = 0;
            char what[96];
            snprintf(what, sizeof what, "key %s + frame, %s", names[k], where == r->root ? "root" : "100k-file dir");
            Sample sample = measure(50, [&] {
                qd_tui_apply_key(&s, keys[k]);
                draw(&s);
                // These two keys get a second key press inside the timed round, so the figure
                // covers the way back as well.
                if (keys[k] == 'i' || keys[k] == '?') qd_tui_apply_key(&s, 'x');
            });
            report(what, sample, 10);
        }
        s.current = where;
        // A directory of 50,000 entries or fewer falls back to row 0, which keeps the selection in
        // range.
        s.selected = 50000 < qd_tree_child_count(where) ? 50000 : 0;
        // Makes the selected row the first one on the screen.
        s.scroll = s.selected;
        report(where == r->root ? "j + frame at row 0, root" : "j + frame at row 50000, 100k-file dir",
               measure(50,
                       [&] {
                           // The pair of opposite keys brings the selection back, so every round
                           // draws around the same row; a round therefore costs two key presses
                           // and one frame.
                           qd_tui_apply_key(&s, 'j');
                           qd_tui_apply_key(&s, 'k');
                           draw(&s);
                       }),
               10);
    }
    s.current = r->root;
    s.selected = s.scroll = 0;
    report("n: whole tree by name",
           measure(5,
                   [&] {
                       // Sets the other sort key first, so that each round asks for a change of
                       // order and not for the order already in force.
                       s.sort_key = QD_TUI_SORT_SIZE;
                       qd_tui_apply_key(&s, 'n');
                       draw(&s);
                   }),
           300);
    report("s: whole tree by size",
           measure(5,
                   [&] {
                       s.sort_key = QD_TUI_SORT_NAME;
                       qd_tui_apply_key(&s, 's');
                       draw(&s);
                   }),
           300);
    report("a: other measure (whole tree re-sorted)",
           measure(5,
                   [&] {
                       qd_tui_apply_key(&s, 'a');
                       draw(&s);
                   }),
           300);
    // The views' rows are kept once built: dropping them makes every round
    // build them afresh, as the first entry into the view does.
    report("t: enter the largest-files view (1000 rows)",
           measure(5,
                   [&] {
                       qd_tui_apply_key(&s, 'r');
                       // The release is inside the timed round, so its cost is part of the
                       // reported figure.
                       qd_tui_release(&s);
                       qd_tui_apply_key(&s, 't');
                       draw(&s);
                   }),
           150);
    qd_tui_apply_key(&s, 't');
    report("j + frame in the largest-files view",
           measure(50,
                   [&] {
                       qd_tui_apply_key(&s, 'j');
                       draw(&s);
                   }),
           10);
    report("e: enter the extension view",
           measure(5,
                   [&] {
                       qd_tui_apply_key(&s, 'r');
                       qd_tui_release(&s);
                       qd_tui_apply_key(&s, 'e');
                       draw(&s);
                   }),
           150);
    // The state points into the tree, so it is released before the tree is freed; likewise the
    // output is detached before its stream is closed.
    qd_tui_release(&s);
    qd_tui_set_output(nullptr);
    fclose(sink);
    qd_scan_result_free(r);
    return 0;
}
