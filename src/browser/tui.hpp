// The interactive terminal browser of a finished scan: the run, on top of
// its parts (state, terminal, frame, drawing, lists, pages, keys, actions).
//
// Every name, path and extension drawn is outside input: it is fitted to its
// columns by display width and drawn safely (text_width.hpp), so no name can
// move the cursor, clear the screen or push a row onto a second line.
//
// Each frame is built in memory and reaches the terminal in one write. The
// browser draws on the alternate screen, so quitting shows again what the
// shell showed before.
#pragma once

#include "browser/draw.hpp"
#include "browser/frame.hpp"
#include "browser/state.hpp"
#include "browser/terminal.hpp"

// Browses `result` full-screen on the calling thread until the user quits (or
// the key input ends), with `options` (null: the defaults). Orders the tree
// largest first in the chosen measure; the order stays after the run. A null
// result or a result without a root only writes a message to standard error.
void qd_tui_run_with(qd_scan_result* result, const qd_tui_options* options);

// qd_tui_run_with with the defaults: disk usage, `d` on, `R` off (no scan
// options to rescan with), no comparison.
void qd_tui_run(qd_scan_result* result);
