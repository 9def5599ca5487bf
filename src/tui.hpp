// The interactive terminal browser of a finished scan.
//
// One browser runs at a time in a process, on its caller's thread: the raw
// mode flag and the saved terminal attributes are process-wide and unguarded.
// The tree is ordered in place when the browser starts and then only read, so
// no other thread may scan, order or report on the same result meanwhile.
//
// Every name, path and extension drawn is outside input: its control bytes
// (0x00-0x1F, 0x7F and both bytes of the C1 forms C2 80..C2 9F) are drawn as
// "?", one for one, so column arithmetic is unchanged and no name can move the
// cursor or clear the screen.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tree.hpp"

constexpr int32_t VIEW_BROWSE = 0;
constexpr int32_t VIEW_TOP_FILES = 1;
constexpr int32_t VIEW_EXTENSIONS = 2;

constexpr int32_t QD_TUI_SIZE_TEXT = 32;  // bytes of a size text, NUL included

// The view state of one run of the browser.
struct tui_state {
    qd_scan_result* result;  // the scan shown; not owned
    qd_entry* current;       // the directory listed and described by the header
    int32_t selected;        // highlighted row: child index, or list index in the titled views
    int32_t scroll;          // children of `current` skipped above the first browse row
    int32_t cols;            // terminal width
    int32_t rows;            // terminal height
    int32_t view;            // VIEW_*; any other value draws header and footer only
    int32_t running;         // 0 once the user quits
};

struct qd_compare;
struct qd_scan_options;

// How the program asks the browser to run.
struct qd_tui_options {
    int32_t measure;                // QD_MEASURE_* shown first; `a` toggles
    const char* read_only_reason;   // null: `d` and `R` work; else the message they show
    const qd_scan_options* rescan;  // the scan's options, for `R` on a folder; null: `R` off
    const qd_compare* compare;      // null: no change column
};

// Browses `result` full-screen on the calling thread until the user quits (or
// the key input ends). Orders the tree largest first; the order stays after
// the run. A null result or a result without a root only writes a message to
// standard error.
void qd_tui_run(qd_scan_result* result);

// Writes the size text of `bytes` ("0 B", "1.5 KB", ...) into `out`.
void format_size(uint64_t bytes, char out[QD_TUI_SIZE_TEXT]);

// Line 1 of a frame: the blue header bar describing `current`.
void draw_header(const tui_state* state);

// The body of VIEW_TOP_FILES: the largest files of the whole scan.
void draw_top_files_view(const tui_state* state);

// One whole frame (header, body of `view`, footer), then a flush.
void draw(const tui_state* state);

// Test seams. The browser draws into `out` (null: standard output), reads
// keys from and sets the terminal mode of `fd` (negative: descriptor 0), and
// takes the window size from the output stream's descriptor.
void qd_tui_set_output(FILE* out);
void qd_tui_set_input(int fd);

// Reads one key from the input: a byte below 0x80, an arrow sequence as its
// letter, and 'q' for a quit sequence or for input that has ended or failed.
[[nodiscard]] int qd_tui_read_key();

// Applies one key of the key table to the state; `child_count` is the number
// of children of `current`.
void qd_tui_apply_key(tui_state* state, int key, int32_t child_count);

// Copies `text` into `out` of `size` bytes (cut to size - 1) with its control
// bytes replaced by "?"; returns `out`.
char* qd_tui_clean_text(const char* text, char* out, int32_t size);
