// What the programs' messages share (quindaro-disk and quindaro-disk-mpi):
// text from the command line or the file system as a message shows it, and
// the one line saying that some directories could not be read.
//
// Messages go to standard error; one thread.
#pragma once

#include <cstdlib>

#include "engine/tree.hpp"
#include "text/safe_text.hpp"

// Text from outside, quoted where the shell would need it (or always), for
// a message; owns its copy.
struct qd_cli_shown {
    char* text;
    explicit qd_cli_shown(const char* raw, int style = QD_SAFE_TEXT_AS_NEEDED) : text(qd_safe_text_dup(raw, style)) {}
    ~qd_cli_shown() { free(text); }
    qd_cli_shown(const qd_cli_shown&) = delete;
    qd_cli_shown& operator=(const qd_cli_shown&) = delete;
    const char* str() const { return text ? text : "(text not shown: out of memory)"; }
};

// Directories that could not be read make the totals too small: one line,
// "PROGRAM: N directories could not be read, e.g. PATH: REASON" (or "1
// directory could not be read: PATH: REASON"), the example being the first
// by path. True when there were any.
bool qd_cli_note_read_errors(const qd_scan_result* result, const char* program);
