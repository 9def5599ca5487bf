#include "tui.hpp"

void qd_tui_run(qd_scan_result* result) { (void)result; }
