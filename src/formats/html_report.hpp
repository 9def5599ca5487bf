// The treemap report: one self-contained HTML page that draws a finished tree
// as a squarified treemap in a browser.
//
// The page carries its script, its style and a pruned copy of the tree as
// JSON; it loads nothing else. The tree is pruned so that the page stays small
// and quick to draw on any tree: entries are taken largest first across the
// whole tree while they pass the limits below; the other children of each
// directory become one "N smaller items" tile with their summed size.
//
// Names are carried as JSON strings whose valid UTF-8 passes unchanged and
// whose other bytes 0xNN appear as the lone surrogate escape \udcNN, which the
// page shows as U+FFFD; every "<" is escaped, so no name can end the script
// element that holds the data.
//
// Reads the tree only (no ordering, no locks): call it on a finished result,
// from one thread, while nothing else writes that tree.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/tree.hpp"

// What the pruning keeps.
struct qd_html_limits {
    uint64_t min_share_denominator;  // an entry below total / this is never embedded
    uint32_t max_children;           // children embedded per directory, the largest
    uint32_t max_tiles;              // entries embedded in all, the root not counted
    uint64_t max_data_bytes;         // approximate size of the embedded data
};

// A millionth of the total still makes a tile of some 200 square pixels in a
// full-HD window zoomed into a directory of 1 % of the total; 300 children
// are more than a window can label; the last two keep the page near 1.5 MB
// and its first view quick however large the tree.
constexpr qd_html_limits QD_HTML_DEFAULT_LIMITS = {1000000, 300, 40000, 1500000};

// Colours of the legend: the extensions with the most bytes, in the measure.
constexpr int32_t QD_HTML_LEGEND_SIZE = 10;

// A new heap text (the caller frees it) holding the data the page embeds,
// as JSON with every "<" escaped; null when memory ran out. `measure` is a
// QD_MEASURE_* value; `result` has a root. With `si` the page shows sizes in
// steps of 1000 (kB, MB, GB), else of 1024 (KB, MB, GB), as the browser does.
[[nodiscard]] char* qd_html_report_data(const qd_scan_result* result, int32_t measure, bool si,
                                        const qd_html_limits* limits);

// Writes the whole page for `result` (which has a root) to `out`, with the
// default limits. False when memory ran out (errno ENOMEM) or a write failed
// (errno from the stream); the stream is not closed.
[[nodiscard]] bool qd_html_report_write(FILE* out, const qd_scan_result* result, int32_t measure, bool si);
