// The browser's shared state: its views, keys, options and the record of
// one run, which every part of the browser reads and the keys change.
//
// One browser runs at a time in a process, on its caller's thread: the raw
// mode flag, the saved terminal attributes and the signal wake-up pipe are
// process-wide and unguarded. The tree is ordered in place while the browser
// runs (and may lose entries to `d` or gain them from `R`), so no other
// thread may scan, order or report on the same result meanwhile.
//
// Every name, path and extension drawn is outside input: it is fitted to its
// columns by display width and drawn safely (text_width.hpp), so no name can
// move the cursor, clear the screen or push a row onto a second line.
//
// Each frame is built in memory and reaches the terminal in one write. The
// browser draws on the alternate screen, so quitting shows again what the
// shell showed before.
#pragma once

#include <cstdint>
#include <cstdio>

#include "disk/remove.hpp"
#include "engine/tree.hpp"
#include "formats/ncdu_import.hpp"

constexpr int32_t VIEW_BROWSE = 0;
constexpr int32_t VIEW_TOP_FILES = 1;
constexpr int32_t VIEW_EXTENSIONS = 2;

constexpr int32_t QD_TUI_SIZE_TEXT = 32;    // bytes of a size text, NUL included
constexpr int32_t QD_TUI_TOP_FILES = 1000;  // rows of the largest-files view
constexpr int32_t QD_TUI_MIN_COLS = 30;     // below this, or QD_TUI_MIN_ROWS, one line says so
constexpr int32_t QD_TUI_MIN_ROWS = 5;
constexpr int32_t QD_TUI_MESSAGE = 512;      // bytes of the footer's message
constexpr int32_t QD_TUI_SEARCH = 128;       // bytes of the search text, NUL included
constexpr int32_t QD_TUI_PATH_BYTES = 4096;  // longest path the browser looks up or rescans

// Orders of the browse view; the same key again reverses the order.
enum : int32_t {
    QD_TUI_SORT_SIZE = 0,    // largest first, in the measure shown
    QD_TUI_SORT_NAME = 1,    // byte order of names
    QD_TUI_SORT_COUNT = 2,   // most items (files and directories) below first
    QD_TUI_SORT_CHANGE = 3,  // largest growth first (with a comparison)
    QD_TUI_SORT_TIME = 4,    // newest first (a directory: the newest in its subtree)
};

// What covers the body or the footer until the next key.
enum : int32_t {
    QD_TUI_OVERLAY_NONE = 0,
    QD_TUI_OVERLAY_HELP = 1,
    QD_TUI_OVERLAY_INFO = 2,     // about `target`
    QD_TUI_OVERLAY_CONFIRM = 3,  // "delete `target` (or the marked entries)?" in the footer
    QD_TUI_OVERLAY_QUIT = 4,     // "quit with marks set?" in the footer
};

// Key codes beyond the bytes below 0x80.
enum : int {
    QD_KEY_PAGE_UP = 0x100,
    QD_KEY_PAGE_DOWN,
    QD_KEY_HOME,
    QD_KEY_END,
    QD_KEY_IGNORED,             // an unknown sequence: no change, no redraw
    QD_KEY_RESIZE,              // the window changed size, or the process was continued
    QD_KEY_ESCAPE,              // a lone Escape
    QD_KEY_TEXT_BYTE = 0x1000,  // plus a byte of 0x80 or above, read while a text is typed
    QD_KEY_CTRL_C = 0x03,
    QD_KEY_CTRL_Z = 0x1A,
};

struct qd_compare;
struct qd_scan_options;
struct tui_lists;
struct tui_times;

// How the program asks the browser to run.
struct qd_tui_options {
    int32_t measure;                // QD_MEASURE_* shown first; `a` toggles
    const char* read_only_reason;   // null: `d` and `R` work; else the message they show
    const qd_scan_options* rescan;  // the scan's options, for `R` on a folder; null: `R` off
    const qd_compare* compare;      // null: no change column
    bool no_colour;                 // attributes only, no colour (NO_COLOR, --color=never)
    bool si;                        // sizes in powers of 1000 (kB, MB, GB), not of 1024 (KB, MB, GB)
    // Where the scans shown came from, for the header and the root's
    // information. A name is the export file as given ("-": standard input);
    // null: the tree was read from the disk (or no comparison). Each info is
    // what its file says of itself, null with its name.
    const char* source_name = nullptr;
    const qd_import_info* source = nullptr;
    const char* compared_name = nullptr;
    const qd_import_info* compared = nullptr;
    // Several export files merged under one root, each as given and in
    // order (null and 0: one file, or a scan). Each file's tree is named
    // "FILE: ROOT" ("standard input" for "-"); `i` says which file an entry
    // came from.
    const char* const* source_files = nullptr;
    int32_t source_file_count = 0;
    int64_t now = 0;  // seconds the ages count to; 0: the clock's
};

// The view state of one run of the browser. The first eight members describe
// the frame; the rest default to "disk usage, by size, nothing over it".
struct tui_state {
    qd_scan_result* result;               // the scan shown; not owned
    qd_entry* current;                    // the directory listed (the header names it in the browse view)
    int32_t selected;                     // highlighted row: child index, or list index in the titled views
    int32_t scroll;                       // rows skipped above the first one shown
    int32_t cols;                         // terminal width
    int32_t rows;                         // terminal height
    int32_t view;                         // VIEW_*; any other value draws header and footer only
    int32_t running;                      // 0 once the user quits
    int32_t measure = 0;                  // QD_MEASURE_DISK or QD_MEASURE_APPARENT
    int32_t sort_key = QD_TUI_SORT_SIZE;  // order of every child list
    bool sort_reversed = false;
    int32_t overlay = QD_TUI_OVERLAY_NONE;
    qd_entry* target = nullptr;  // the entry of the info or the confirmation
    qd_remove_plan plan = {};    // what deleting `target` will do, found as the question is asked
    bool batch = false;          // the question is about the marked entries, not `target`
    // Entries marked for one delete (Space), in the order marked; malloc'd,
    // freed by qd_tui_release. They survive sorting and view changes; what
    // leaves the tree leaves the marks.
    qd_entry** marked = nullptr;
    uint64_t marked_count = 0;
    uint64_t marked_cap = 0;
    const qd_tui_options* options = nullptr;  // null: the defaults
    tui_lists* lists = nullptr;               // the titled views' rows, built once per entry into them
    int32_t browse_selected = 0;              // the browse position to go back to from a titled view
    int32_t browse_scroll = 0;
    char message[QD_TUI_MESSAGE] = {};  // shown in the footer until the next key
    bool show_count = false;            // the item-count column
    bool show_time = false;             // the modification-time column
    tui_times* times = nullptr;         // the newest time of each directory, kept until the tree changes
    bool hide_hidden = false;           // names starting with "." left out of the lists
    bool searching = false;             // the keys type the search text
    char search[QD_TUI_SEARCH] = {};    // the lists show names holding it; empty: no search
    int32_t overlay_scroll = 0;         // lines of the help or information scrolled past
    // Inside a run: draws a frame at the window's size at once (a long
    // action's progress). Null outside a run, where the keys that need the
    // terminal or the disk (suspend, delete, refresh) do nothing.
    void (*redraw)(tui_state* state) = nullptr;
};
