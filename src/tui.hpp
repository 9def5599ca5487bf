// The interactive terminal browser of a finished scan.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tree.hpp"

// Browses `result` full-screen on the calling thread until the user quits.
// Orders the tree largest first; the order stays after the run.
void qd_tui_run(qd_scan_result* result);
