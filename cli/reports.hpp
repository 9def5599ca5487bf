// The program's reports, in command-line order: the one dispatch that the
// program and the MPI driver share, so both print the same documents.
//
// Called on one thread, after the tree is finished; it orders the tree (the
// first tree report) and writes to standard output and the export files.
// Every document comes from the library's exported calls on the scan's id;
// only the treemap page works on the result itself.
#pragma once

#include <cstdio>

#include "options.hpp"

// What the reports run on: the id of a finished tree, scanned or imported,
// and when comparing, the id of the old one.
struct qd_report_source {
    int id;
    int old_id;            // --compare OLD; -1: no comparison (--changes is then refused earlier)
    const char* old_name;  // --compare OLD
    const char* new_name;  // PATH or the -f FILE
    int measure;           // QDISK_MEASURE_* of the reports
};

// Closes an export file after its report (`written`: whether it was written
// whole; errno then says why not) and tells why not; false then. Each
// program words its own message.
using qd_export_closer = bool (*)(FILE* file, const char* name, bool written);

// Prints one document line; the out-of-memory document when `text` is null.
void qd_cli_print_document(const char* text);

// Runs every report of `o` on `src`, `files[i]` open for the i-th action when
// it writes a file; false when some report could not be written.
[[nodiscard]] bool qd_cli_run_reports(const qd_cli_options* o, FILE** files, const qd_report_source* src,
                                      qd_export_closer close_file);
