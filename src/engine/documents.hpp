// The three documents of the exported calls, built from a finished result.
// Each call reads the tree only; any thread may call it once the scan is
// done, as long as no one changes the tree meanwhile.
#pragma once

#include <cstdint>

#include "engine/json.hpp"
#include "engine/tree.hpp"

// A new heap text holding the tree document of `result` (which has a root),
// its child lists in their current order; null when it cannot be built whole.
[[nodiscard]] char* qd_document_tree(const qd_scan_result* result);

// A new heap text holding the extension document of `result` (which has a
// root); null when it cannot be built whole.
[[nodiscard]] char* qd_document_extensions(const qd_scan_result* result);

// A new heap text holding the largest-files document of `result`; "[]" when
// it cannot be built whole, null only when not even that can be had.
[[nodiscard]] char* qd_document_top_files(const qd_scan_result* result, int32_t n);

// The program's report documents, which the second family of exported
// calls hands to hosts too (their shapes are in the public header). Every
// size is in both measures, each inode once; `measure` (QD_MEASURE_*) orders
// the children and ranks the files and extensions. The tree report orders
// the child lists it writes in place (so no other thread may read the tree
// meanwhile); the others only read. Each gives a new heap text, or null when
// it cannot be built whole.
[[nodiscard]] char* qd_report_tree(qd_scan_result* result, int32_t measure, int32_t depth);
// The tree report down to `depth` levels below the root (negative: every
// level; 0: the root alone), as the program's -d prints it; qd_report_tree
// takes 0 for every level, as the exported call does.
[[nodiscard]] char* qd_report_tree_to_depth(qd_scan_result* result, int32_t measure, int32_t depth);
[[nodiscard]] char* qd_report_top(const qd_scan_result* result, int32_t measure, int32_t n);
[[nodiscard]] char* qd_report_extensions(const qd_scan_result* result, int32_t measure, int32_t n);
[[nodiscard]] char* qd_report_summary(const qd_scan_result* result);

// The names of the marks an entry shows, as the reports write them;
// "symlink" last for a kept symbolic link.
void qd_report_append_marks(json_builder* jb, uint16_t marks, bool symlink);
