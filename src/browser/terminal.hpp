// The browser's terminal: raw mode, the alternate screen, the window size,
// the signals that wake the key loop, and key decoding.
//
// Process-wide and unguarded: one browser at a time runs in a process, on
// one thread. The signal handlers only set flags and write a byte to a
// wake-up pipe, which the key reads poll beside the input.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>

#include "browser/state.hpp"

constexpr unsigned char QD_TERM_ESC = 0x1B;

// The stream frames go to: the one set by qd_tui_set_output, else stdout.
[[nodiscard]] FILE* qd_term_out();

// Writes `len` bytes with one write where the output has a descriptor;
// errors writing to the terminal are not reported.
void qd_term_emit(const char* data, size_t len);
void qd_term_emit_text(const char* text);

// The window size of the output's terminal into the state (80x24 when it
// cannot be asked; a terminal's 0x0 is taken at its word).
void qd_term_query_size(tui_state* state);

// Raw mode (the attributes before it saved once), the alternate screen with
// the cursor hidden and cleared; and back.
void qd_term_enter_screen();
void qd_term_leave_screen();

// The handlers of SIGWINCH, SIGCONT and SIGTSTP, and the wake-up pipe; the
// previous handlers are kept in `saved` and put back by the release.
struct qd_term_signals {
    struct sigaction winch, cont, tstp;
};
void qd_term_catch_signals(qd_term_signals* saved);
void qd_term_release_signals(const qd_term_signals* saved);

// Whether the process was continued (SIGCONT) or asked to stop from outside
// (SIGTSTP) since the last call; each call clears its flag.
[[nodiscard]] bool qd_term_take_continued();
[[nodiscard]] bool qd_term_take_stop_asked();

// Ctrl-Z: the terminal as the shell left it, then stop; on `fg`, back
// (taking the continued flag that `fg` raised).
void qd_term_suspend();

enum qd_term_read : int32_t {
    QD_TERM_BYTE,       // one byte read
    QD_TERM_TIMED_OUT,  // nothing within the wait
    QD_TERM_WOKEN,      // a signal ended the wait
    QD_TERM_ENDED,      // the input ended or failed for good
};

// Reads one byte, waiting at most `timeout_ms` (negative: no limit).
[[nodiscard]] qd_term_read qd_term_read_byte(unsigned char* byte, int timeout_ms);

// Test seams. The browser draws into `out` (null: standard output), reads
// keys from and sets the terminal mode of `fd` (negative: descriptor 0), and
// takes the window size from the output stream's descriptor.
void qd_tui_set_output(FILE* out);
void qd_tui_set_input(int fd);

// Reads one key from the input: a byte below 0x80, a QD_KEY_* code for a
// special key, QD_KEY_ESCAPE for an Escape with nothing after it within
// 50 ms, and QD_KEY_CTRL_C for input that has ended or failed. A byte of 0x80 or above
// is QD_KEY_IGNORED, or QD_KEY_TEXT_BYTE plus the byte after
// qd_tui_set_text_keys(true) (while a search is typed).
[[nodiscard]] int qd_tui_read_key();
void qd_tui_set_text_keys(bool on);

// Applies one key to the state through the key table (keys.hpp). Keys that
// need the terminal or the disk (suspend, delete, refresh) act only inside
// qd_tui_run_with (when the state has a `redraw`).
void qd_tui_apply_key(tui_state* state, int key);

// Orders every child list of the tree for the state's sort key, direction
// and measure, and keeps the highlight on the entry it was on.
void qd_tui_sort(tui_state* state);

// Releases the state's lists; the state may be used again.
void qd_tui_release(tui_state* state);

// Copies `text` into `out` of `size` bytes drawn safely ("?" for every byte
// a terminal would act on), cut to fit; returns `out`.
char* qd_tui_clean_text(const char* text, char* out, int32_t size);
